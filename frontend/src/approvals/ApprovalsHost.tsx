// Starts the approvals store once the page runs in the desktop with local tool access, and
// holds the prompts that need a capability of the page.
import { useEffect } from 'react';
import { isDesktop } from '../bridge/invoke';
import { capability } from '../bridge/runtime';
import { FileAccessApproval, GatewayToolApproval, ShellApproval } from './ApprovalDialogs';
import type { ApprovalsArea } from './area';

export function ApprovalsHost({ area }: { area: ApprovalsArea }) {
  const desktop = isDesktop();
  const localTools = desktop && capability('localMcp');
  const terminal = desktop && capability('terminal');
  useEffect(() => {
    if (!localTools) return;
    area.approvals.start().catch((error: unknown) => console.error('[Approvals Store] Failed to start:', error));
    return () => area.approvals.stop();
  }, [area, localTools]);
  return (
    <>
      {localTools ? <GatewayToolApproval area={area} /> : null}
      {terminal ? <ShellApproval area={area} /> : null}
      {desktop ? <FileAccessApproval area={area} /> : null}
    </>
  );
}
