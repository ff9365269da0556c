// The runtime's failure texts by which a turn is ended, kept or brought back.
import { isPromptTooLongError, isRateLimitError, isTimeoutError } from './agentFallback';

const kDeathTexts = ['Session terminated', 'stopped before request completed', 'stopped while prompt was active', 'Worker thread dropped'];
const kRecoverableTexts = ['unresponsive', 'not found', 'Session not initialized'];
export const isSessionDeathText = (text: string) => kDeathTexts.some((t) => text.includes(t));
export const isRecoverableText = (text: string) =>
  !text.includes('Task cancelled') && (isSessionDeathText(text) || kRecoverableTexts.some((t) => text.includes(t)));
// The same texts that move a chat's agent to the hosted fallback.
export const isUsageLimitText = isRateLimitError;
export const isPromptTooLongText = isPromptTooLongError;
export const isTimeoutText = isTimeoutError;
export const isReconnectingText = (text: string) => /^Reconnecting\.\.\. \d+\/\d+/.test(text);
