// The page's estimate of a new vault password. Length and runs count UTF-16 code units, distinct
// characters count code points, so an astral-plane password rates differently here than in the
// backend (which counts Unicode scalars); the backend's rule is the one that decides.
export const kMinPasswordLength = 8;
export const kMinPasswordBits = 60;

export function estimatePasswordBits(password: string): number {
  if (password.length === 0) return 0;
  let pool = 0;
  if (/[a-z]/.test(password)) pool += 26;
  if (/[A-Z]/.test(password)) pool += 26;
  if (/[0-9]/.test(password)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(password)) pool += 33;
  let longest = 1;
  let run = 1;
  for (let i = 1; i < password.length; i += 1) {
    run = password.charCodeAt(i) === password.charCodeAt(i - 1) ? run + 1 : 1;
    longest = Math.max(longest, run);
  }
  const runPenalty = longest > 2 ? (longest - 2) * 4 : 0;
  const distinct = new Set(Array.from(password)).size;
  const distinctPenalty = distinct <= 2 ? 32 : distinct <= 4 ? 16 : 0;
  const rating = Math.floor(password.length * Math.log2(Math.max(pool, 1)) - runPenalty - distinctPenalty + 0.5);
  return Math.max(rating, 0);
}

// The first failing rule of the setup form, or null.
export function setupProblem(state: { busy: boolean; password: string; confirmation: string }): string | null {
  if (state.busy) return 'Setup is running';
  if (state.password.length < kMinPasswordLength) return 'Use at least 8 characters';
  if (estimatePasswordBits(state.password) < kMinPasswordBits) return `Use a stronger password (${kMinPasswordBits}+ estimated bits)`;
  if (state.confirmation !== state.password) return 'Passwords must match';
  return null;
}
