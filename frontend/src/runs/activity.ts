// The activity record of a hosted turn: a runtime session with its event timeline, opened at most
// once per dispatch and closed once.
import type { ActivityPort, HostedItem } from './ports';

export function toolDisplayName(name: string): string {
  return name
    .replace(/^(gateway__|mcp__|tavro__)/, '')
    .split('__')
    .map((part) => part.replace(/_/g, ' '))
    .join(' · ');
}

export interface ActivityInfo {
  sessionId: string;
  taskTitle: string;
  objective: string;
  profileId: string;
  runId: string;
  workingFolder: string;
  prompt: string;
  attemptNumber: number;
  agentLabel: string;
}

export class HostedTaskActivity {
  private opened = false;
  private finished = false;
  private readonly startedAt: number;
  private readonly callStarts = new Map<string, number>();
  // Streamed items are stored in order; a failed store fails the turn at its next step.
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly port: ActivityPort,
    private readonly info: ActivityInfo,
    private readonly now: () => number,
  ) {
    this.startedAt = now();
  }

  get isOpen(): boolean {
    return this.opened && !this.finished;
  }

  private async event(type: string, title: string, content: string | null, metadata: Record<string, unknown> = {}, status?: string) {
    if (this.finished) return;
    try {
      await this.port.addEvent(this.info.sessionId, {
        type,
        title,
        content,
        metadata: { ...metadata, attempt_number: this.info.attemptNumber, agent_label: this.info.agentLabel },
        ...(status === undefined ? {} : { status }),
      });
    } catch {
      throw new Error(`Failed to persist hosted task activity: ${title}`);
    }
  }

  async open(): Promise<void> {
    if (this.opened) return;
    this.opened = true;
    const { info } = this;
    await this.port.create({
      id: info.sessionId,
      title: `Mission task · ${info.taskTitle}`,
      environment: 'file',
      profileId: info.profileId,
      threadId: info.runId,
      projectRoot: info.workingFolder,
    });
    await this.port.update(info.sessionId, {
      status: 'running',
      context: { app_name: 'Mission Control', page_title: info.objective, active_tools: [] },
    });
    await this.event('status_change', 'Hosted attempt started', `Attempt ${info.attemptNumber} · ${info.agentLabel}`);
    await this.event('content', 'Task brief sent', info.prompt);
  }

  private enqueue(step: () => Promise<void>): void {
    this.chain = this.chain.then(step);
  }

  // Waits for the streamed items stored so far; a failed one fails here.
  flush(): Promise<void> {
    return this.chain;
  }

  item(item: HostedItem): void {
    if (!this.opened) return;
    switch (item.type) {
      case 'content':
        if (item.text.trim() !== '') this.enqueue(() => this.event('content', 'Tavro response', item.text));
        return;
      case 'thinking':
        if (item.text.trim() !== '') this.enqueue(() => this.event('content', 'Tavro reasoning', item.text));
        return;
      case 'tool_calls':
        for (const call of item.calls) {
          this.callStarts.set(call.id, this.now());
          this.enqueue(() =>
            this.event('action', `Tool requested · ${toolDisplayName(call.name)}`, call.arguments, { tool_name: call.name, tool_call_id: call.id }, 'pending'),
          );
        }
        return;
      case 'tool_results':
        for (const result of item.results) {
          const started = this.callStarts.get(result.toolCallId);
          const metadata: Record<string, unknown> = { tool_name: result.name, tool_call_id: result.toolCallId };
          if (started !== undefined) metadata.duration_ms = this.now() - started;
          if (result.isError) metadata.error_message = result.content;
          const title = `${result.isError ? 'Tool failed' : 'Tool completed'} · ${toolDisplayName(result.name)}`;
          this.enqueue(() => this.event(result.isError ? 'error' : 'command', title, result.content, metadata, result.isError ? 'error' : 'completed'));
        }
        return;
      case 'iteration_limit':
        this.enqueue(() =>
          this.event('status_change', 'Continuing hosted work', `Reached ${item.iterations} tool iterations; continuing with another bounded pass.`),
        );
        return;
      case 'complete':
        this.enqueue(() => this.event('status_change', 'Hosted response completed', null));
        return;
    }
  }

  async boundary(text: string): Promise<void> {
    await this.event('status_change', 'Provider fallback', text);
  }

  async finish(outcome: string): Promise<void> {
    if (!this.opened || this.finished) return;
    await this.chain.catch(() => undefined);
    const ms = this.now() - this.startedAt;
    await this.event(
      'status_change',
      `Attempt ${outcome.replace(/_/g, ' ')}`,
      `Attempt ${this.info.attemptNumber} finished after ${ms}ms.`,
      { duration_ms: ms },
      outcome === 'completed' ? 'completed' : 'error',
    );
    this.finished = true;
    await this.port.update(this.info.sessionId, { status: outcome === 'completed' ? 'completed' : 'error' });
  }

  async fail(text: string): Promise<void> {
    if (!this.opened || this.finished) return;
    await this.chain.catch(() => undefined);
    await this.event('error', 'Hosted attempt failed', text, { error_message: text }, 'error');
    await this.finish('failed');
  }
}
