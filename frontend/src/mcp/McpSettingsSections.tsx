// The area's sections of the settings panel: "Connectors" with its MCP servers, and "Toolsets".
import { useEffect } from 'react';
import { confirm as askConfirm } from '../bridge/dialog';
import type { McpArea } from './area';
import { McpServersSection, type Confirm } from './McpServersSection';
import { ToolsetsSection } from './ToolsetsSection';

const kConfirm: Confirm = (text) => askConfirm(text);

export function McpSettingsSections({ mcp, confirm = kConfirm }: { mcp: McpArea; confirm?: Confirm }) {
  useEffect(() => {
    void mcp.start();
  }, [mcp]);
  return (
    <>
      <div data-settings-section="connectors" tabIndex={-1}>
        <h2>Connectors</h2>
        <McpServersSection settings={mcp.settings} confirm={confirm} />
      </div>
      <div data-settings-section="toolsets" tabIndex={-1}>
        <ToolsetsSection toolsets={mcp.toolsets} catalog={mcp.catalog} confirm={confirm} />
      </div>
    </>
  );
}
