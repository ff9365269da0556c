// The page's long-lived services as the screens reach them: one record the shell fills once at page
// start (shell/services.ts) and hands down through this context. Its type is the shell's, above
// every area, so a screen names the part it reads as an interface of its own and the shell's record
// extends each such part: the compiler holds the record to every part a screen asks for.
import { createContext, useContext } from 'react';

export const ServicesContext = createContext<object | null>(null);

export function usePageServices<Part extends object>(): Part {
  const services = useContext(ServicesContext);
  if (services === null) throw new Error('useServices outside of the services provider');
  return services as Part;
}
