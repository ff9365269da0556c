// The chat input's toolset chooser: which toolset scopes the publisher tools a chat offers.
import { useStore } from 'zustand';
import { Menu, MenuLabel, MenuRadioGroup, MenuRadioItem } from '../frame/components/Menu';
import { Icon } from '../frame/icons';
import { publisherCount } from './toolsetWords';
import type { ToolsetStore } from './toolsets';

// The radio value of "no toolset": an id is never empty.
const kAllPublishers = '';

export function ActiveToolsetSelector({ toolsets }: { toolsets: ToolsetStore }) {
  const { toolsets: list, activeToolsetId } = useStore(toolsets.store);
  const active = list.find((toolset) => toolset.id === activeToolsetId) ?? null;

  const choose = (id: string) => void toolsets.setActiveToolset(id === kAllPublishers ? null : id).catch(() => {});
  return (
    <div className="toolset-selector">
      <Menu
        className="toolset-menu"
        label="Active Toolset"
        side="top"
        trigger={
          <button type="button" title={active?.description || 'Select a toolset to scope available tools'}>
            {active?.name ?? 'All Publishers'} <Icon name="chevronDown" />
          </button>
        }
      >
        <MenuLabel>Active Toolset</MenuLabel>
        <MenuRadioGroup value={activeToolsetId ?? kAllPublishers} onValueChange={choose}>
          <MenuRadioItem value={kAllPublishers}>
            <span className="toolset-menu-name">All Publishers</span>
            <span className="toolset-menu-note">No filtering - use any publisher</span>
          </MenuRadioItem>
          {list.map((toolset) => (
            <MenuRadioItem key={toolset.id} value={toolset.id}>
              <span className="toolset-menu-name">{toolset.name}</span>
              <span className="toolset-menu-note">{publisherCount(toolset.publisherSlugs.length)}</span>
              {toolset.description ? <span className="toolset-menu-note">{toolset.description}</span> : null}
            </MenuRadioItem>
          ))}
        </MenuRadioGroup>
      </Menu>
    </div>
  );
}
