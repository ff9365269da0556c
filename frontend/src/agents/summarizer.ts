// The compaction summarizer's two vendor calls: the Tavro Models listing and one non-streamed
// completion with the summary prompt as the only user message.
import { fetchTavroModelCatalog } from '../providers/models';
import { parseToolAnswer, postTavroCompletion, readTavroResponse, unwrapTavroEnvelope, type TavroCompletionDeps } from '../providers/tavroCompletions';

export function createVendorSummarizer(deps: TavroCompletionDeps) {
  return {
    summarizerCatalog: async (_profileId: string | null) =>
      (await fetchTavroModelCatalog(deps)).map((model) => ({ id: model.id, name: model.name })),
    summarize: async (model: string, prompt: string, profileId: string | null): Promise<string> => {
      const response = await postTavroCompletion(deps, { model, messages: [{ role: 'user', content: prompt }], stream: false }, profileId);
      const { body, billing } = unwrapTavroEnvelope(await readTavroResponse(deps, response));
      return parseToolAnswer(body, billing).content ?? '';
    },
  };
}
