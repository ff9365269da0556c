// How a toolset's size reads, in the settings section and the composer's toolset menu alike.
export function publisherCount(count: number): string {
  return `${count} ${count === 1 ? 'publisher' : 'publishers'}`;
}
