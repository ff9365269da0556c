import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportError } from '../support/report';

export type SurfaceName = 'titlebar' | 'thread_sidebar' | 'main' | 'slide_panel' | 'publish_modals' | 'global_overlays' | 'status_bar';

const kSurfaceText: Record<SurfaceName, { title: string; message: string } | null> = {
  titlebar: { title: 'Titlebar is recovering.', message: 'Workspace controls hit an error, but chats remain available.' },
  thread_sidebar: {
    title: 'Threads are recovering.',
    message: 'Thread navigation hit an error. The workspace is still running.',
  },
  main: { title: 'Workspace is recovering.', message: 'This view hit an error. Threads and navigation remain available.' },
  slide_panel: { title: 'Panel is recovering.', message: 'This side panel hit an error. Your workspace remains available.' },
  publish_modals: null,
  global_overlays: null,
  status_bar: null,
};

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

interface BoundaryProps {
  children: ReactNode;
  onError: (error: unknown) => void;
  fallback: (retry: () => void) => ReactNode;
}

class Boundary extends Component<BoundaryProps, { failed: boolean; attempt: number }> {
  override state = { failed: false, attempt: 0 };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo) {
    this.props.onError(error);
  }

  retry = () => this.setState(({ attempt }) => ({ failed: false, attempt: attempt + 1 }));

  override render() {
    if (this.state.failed) return this.props.fallback(this.retry);
    // A new key on retry re-mounts the region from scratch rather than reusing broken state.
    return <Frag key={this.state.attempt}>{this.props.children}</Frag>;
  }
}

function Frag({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

// One region of the shell: when it throws, only it shows a notice, and Retry renders it again.
export function ErrorSurface({ surface, children }: { surface: SurfaceName; children: ReactNode }) {
  const text = kSurfaceText[surface];
  return (
    <Boundary
      onError={(error) => {
        console.warn(`[AppShell] ${surface} surface recovered after error: ${messageOf(error)}`);
        reportError(`app_shell_${surface}`, messageOf(error), error);
      }}
      fallback={(retry) =>
        text === null ? null : (
          <div className="surface-error" role="alert" data-surface={surface}>
            <strong>{text.title}</strong>
            <span>{text.message}</span>
            <button type="button" className="button" onClick={retry}>
              Retry
            </button>
          </div>
        )
      }
    >
      {children}
    </Boundary>
  );
}

export function RootErrorBoundary({ children }: { children: ReactNode }) {
  return (
    <Boundary
      onError={(error) => {
        console.error('[App] root view failed:', error);
        reportError('app_root', messageOf(error), error);
      }}
      fallback={() => (
        <div className="root-error" role="alert">
          Something went wrong. Tavro is recovering.
        </div>
      )}
    >
      {children}
    </Boundary>
  );
}

// The catalog's own boundary: its way out is back to the workspace.
export function CatalogBoundary({ children, onBack }: { children: ReactNode; onBack: () => void }) {
  return (
    <Boundary
      onError={(error) => reportError('app_shell_catalog', messageOf(error), error)}
      fallback={() => (
        <div className="surface-error" role="alert">
          <strong>Agent catalog is recovering.</strong>
          <span>The catalog view hit an unexpected entry, but the rest of Tavro is still available.</span>
          <button type="button" className="button" onClick={onBack}>
            Back to workspace
          </button>
        </div>
      )}
    >
      {children}
    </Boundary>
  );
}
