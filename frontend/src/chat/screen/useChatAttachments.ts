// The files the chat screen's next message carries: picked (the Attach button, "/attach" and the
// window's pick event, one pick at a time) or dropped anywhere on the page while the screen is
// active; a skill dropped there goes to the skills area instead.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { kPickImagesEvent } from './chatScreen';
import type { ThreadSkillsPort } from '../../conversations/views/SkillLauncher';
import { useBuilt } from '../../conversations/views/useBuilt';
import { extensionOf, kSupportedExtensions, settlePick, type Attachment } from './attachments';

// Picked files are read by a backend command that may not be built yet; a drop needs none.
export const kPickUnbuilt = 'Attaching from the file picker is not available yet: drop the file on the chat instead';

export interface ChatAttachmentDeps {
  attachments: {
    pick: () => Promise<Attachment[]>;
    readDropped: (file: File) => Promise<Attachment>;
    // Whether the backend can read a picked file; without it the picker is offered.
    pickBuilt?: () => Promise<boolean>;
  };
  skillThreads?: ThreadSkillsPort;
}

export function useChatAttachments(
  deps: ChatAttachmentDeps,
  options: {
    active: boolean;
    // The conversation the screen shows now (null once it closed), which a dropped skill is for.
    shown: RefObject<string | null>;
    setError: (error: string) => void;
  },
) {
  const { active, shown, setError } = options;
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [dragging, setDragging] = useState(false);
  const picking = useRef(false);
  const pickBuilt = useBuilt(deps.attachments.pickBuilt);

  const pick = async () => {
    if (!pickBuilt) {
      setError(`${kPickUnbuilt}.`);
      return;
    }
    if (picking.current) {
      console.info('[ChatContent] Already attaching, skipping');
      return;
    }
    picking.current = true;
    try {
      const picked = await settlePick(deps.attachments.pick);
      if (picked.attachments.length > 0) setAttachments((current) => [...current, ...picked.attachments]);
      if (picked.refusal !== null) setError(picked.refusal);
    } catch (failure) {
      setError(`Failed to attach files: ${failure instanceof Error ? failure.message : String(failure)}`);
    } finally {
      picking.current = false;
    }
  };
  const pickNow = useRef(pick);
  pickNow.current = pick;

  // Files dropped anywhere on the page go to the active screen.
  useEffect(() => {
    if (!active) return;
    let depth = 0;
    const carriesFiles = (event: DragEvent) => [...(event.dataTransfer?.types ?? [])].includes('Files');
    const carriesSkill = (event: DragEvent) => deps.skillThreads?.carries(event.dataTransfer ?? null) === true;
    const onEnter = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      depth += 1;
      setDragging(true);
    };
    const onLeave = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const onOver = (event: DragEvent) => {
      if (carriesFiles(event) || carriesSkill(event)) event.preventDefault();
    };
    const onDrop = (event: DragEvent) => {
      const files = [...(event.dataTransfer?.files ?? [])];
      depth = 0;
      setDragging(false);
      const target = shown.current;
      if (carriesSkill(event) && target !== null && deps.skillThreads !== undefined) {
        event.preventDefault();
        deps.skillThreads
          .drop(event.dataTransfer ?? null, 'chat', target)
          .catch((failure: unknown) => console.warn('[ChatContent] Failed to draft skill invocation:', failure));
        return;
      }
      if (files.length === 0) return;
      event.preventDefault();
      for (const file of files) {
        if (!kSupportedExtensions.includes(extensionOf(file.name))) continue;
        deps.attachments.readDropped(file).then(
          (attachment) => setAttachments((current) => [...current, attachment]),
          (failure: unknown) => console.warn('[DragDrop] Failed to read file:', failure),
        );
      }
    };
    document.addEventListener('dragenter', onEnter);
    document.addEventListener('dragleave', onLeave);
    document.addEventListener('dragover', onOver);
    document.addEventListener('drop', onDrop);
    return () => {
      document.removeEventListener('dragenter', onEnter);
      document.removeEventListener('dragleave', onLeave);
      document.removeEventListener('dragover', onOver);
      document.removeEventListener('drop', onDrop);
      setDragging(false);
    };
  }, [active, deps.attachments, deps.skillThreads, shown]);

  // The window's pick event reaches only the active screen.
  useEffect(() => {
    if (!active) return;
    const onPick = () => void pickNow.current();
    window.addEventListener(kPickImagesEvent, onPick);
    return () => window.removeEventListener(kPickImagesEvent, onPick);
  }, [active]);

  return {
    attachments,
    dragging,
    pickBuilt,
    pick,
    remove: (index: number) => setAttachments((current) => current.filter((_, at) => at !== index)),
    clear: () => setAttachments([]),
  };
}
