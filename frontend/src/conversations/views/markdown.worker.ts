// The markdown worker: renders finished messages off the page's thread.
import './markdownParser';
import './highlighting';
import { answerRender, type RenderAsk } from './markdownWorkerProtocol';

self.onmessage = (event: MessageEvent<RenderAsk>) => {
  self.postMessage(answerRender(event.data));
};
