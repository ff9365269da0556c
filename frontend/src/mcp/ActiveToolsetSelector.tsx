// The chat input's toolset chooser: which toolset scopes the publisher tools a chat offers.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { publisherCount } from './ToolsetsSection';
import type { ToolsetStore } from './toolsets';

export function ActiveToolsetSelector({ toolsets }: { toolsets: ToolsetStore }) {
  const { toolsets: list, activeToolsetId } = useStore(toolsets.store);
  const [open, setOpen] = useState(false);
  const frame = useRef<HTMLDivElement>(null);
  const active = list.find((toolset) => toolset.id === activeToolsetId) ?? null;

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (!frame.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const choose = (id: string | null) => {
    setOpen(false);
    void toolsets.setActiveToolset(id).catch(() => {});
  };
  return (
    <div className="toolset-selector" ref={frame}>
      <button
        type="button"
        title={active?.description || 'Select a toolset to scope available tools'}
        onClick={() => setOpen((value) => !value)}
      >
        {active?.name ?? 'All Publishers'} {open ? '▲' : '▼'}
      </button>
      {open ? (
        <div className="toolset-menu" role="menu">
          <div className="toolset-menu-head">Active Toolset</div>
          <button type="button" role="menuitem" onClick={() => choose(null)}>
            {active === null ? '✓ ' : ''}All Publishers
            <span>No filtering - use any publisher</span>
          </button>
          {list.map((toolset) => (
            <button key={toolset.id} type="button" role="menuitem" onClick={() => choose(toolset.id)}>
              {toolset.id === activeToolsetId ? '✓ ' : ''}
              {toolset.name}
              <span>{publisherCount(toolset.publisherSlugs.length)}</span>
              {toolset.description ? <span>{toolset.description}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
