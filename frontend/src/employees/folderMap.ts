// The folders the employees' cloud conversations are filed in, for the sidebar's grouping: filled by
// the chat mirror (`chatSync.ts`, which loads with the first signed-in roster) and read by the
// thread list from the start.
const nonBlank = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value : undefined);

// A cloud conversation as the listing gives it.
export interface CloudConversationRow {
  conversation_id: string;
  deployment_id: string;
  title?: string;
  created_at?: string;
  last_activity_at?: string;
  message_count?: number;
  folder_id?: string;
  folder_name?: string;
  archived_at?: string;
}

// The folder a cloud conversation is filed in, for the sidebar's grouping.
export function createFolderMap() {
  const folderOf = new Map<string, string>();
  const names = new Map<string, string>();
  return {
    remember(row: CloudConversationRow) {
      const id = nonBlank(row.folder_id);
      if (id === undefined) folderOf.delete(row.conversation_id);
      else folderOf.set(row.conversation_id, id);
      const name = nonBlank(row.folder_name);
      if (id !== undefined && name !== undefined) names.set(id, name);
    },
    folderOf: (conversationId: string) => folderOf.get(conversationId) ?? null,
    nameOf: (folderId: string) => names.get(folderId) ?? null,
    reset() {
      folderOf.clear();
      names.clear();
    },
  };
}

export type FolderMap = ReturnType<typeof createFolderMap>;
