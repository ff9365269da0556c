// The screens' hook onto the services record, apart from the composition root that makes it, so a
// screen of the shell never imports the root that imports it.
import { usePageServices } from '../frame/services';
import type { ShellServices } from './services';

export const useServices: () => ShellServices = usePageServices;
