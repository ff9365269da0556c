// The settled blocks of a streamed reply, drawn in runs of a fixed size. A block's HTML never
// changes once made and the list only grows at its end, so a full run's props stay the same for
// the rest of the stream and React skips it whole: a flush costs the last run and the tail, not
// an element per block of a long reply.
import { memo, type ReactElement } from 'react';

export const kSettledRun = 32;

interface RunProps {
  // The streaming renderer's own list, appended to in place; a new list is a new stream.
  blocks: readonly string[];
  start: number;
  end: number;
  className: string | undefined;
  // Changed when an entry of the run was replaced in place (its code highlighted).
  revision: number;
}

const BlockRun = memo(function BlockRun({ blocks, start, end, className }: RunProps) {
  const out: ReactElement[] = [];
  for (let index = start; index < end; index += 1) {
    out.push(<div key={index} className={className} dangerouslySetInnerHTML={{ __html: blocks[index]! }} />);
  }
  return out;
});

export function SettledBlocks({
  blocks,
  className,
  revisions,
}: {
  blocks: readonly string[];
  className?: string;
  // Per run of `kSettledRun` blocks, a count bumped when one of its entries is replaced.
  revisions?: readonly number[];
}) {
  const runs: ReactElement[] = [];
  for (let start = 0; start < blocks.length; start += kSettledRun) {
    runs.push(
      <BlockRun
        key={start}
        blocks={blocks}
        start={start}
        end={Math.min(blocks.length, start + kSettledRun)}
        className={className}
        revision={revisions?.[start / kSettledRun] ?? 0}
      />,
    );
  }
  return runs;
}
