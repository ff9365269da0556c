#include "shell/gtk/bridge_script.hpp"

namespace tavro::shell {

namespace {

// Kept in step with the wire names of frontend/src/bridge/native.ts. A request is
// "<id>\0<command>\0<arguments JSON>", or for a raw body (a file upload)
// "<id>\0<command>\0\x01<headers>\0<body Base64>" (shell/raw_call.hpp); an empty one is the page's
// probe for the bridge. Every
// request is cancelled, so the page knows it was taken. Events arrive from the shell through
// __tavroDeliver (this world only) as the JSON text of one event or of a list of them.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tavro;
  const doc = document;
  const separator = '\u0000';
  const CustomEventType = CustomEvent;
  const post = handler.postMessage.bind(handler);
  doc.addEventListener('tavro:ipc', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    event.preventDefault();
    if (detail === '') return;
    const first = detail.indexOf(separator);
    const second = first < 0 ? -1 : detail.indexOf(separator, first + 1);
    if (first <= 0 || second < 0) return;
    const id = detail.slice(0, first);
    const reply = (text) => doc.dispatchEvent(new CustomEventType('tavro:ipc-reply', { detail: id + separator + text }));
    const command = detail.slice(first + 1, second);
    let call = [command, detail.slice(second + 1)];
    if (detail.charAt(second + 1) === '\u0001') {
      const third = detail.indexOf(separator, second + 2);
      if (third < 0) return;
      call = [command, detail.slice(second + 2, third), detail.slice(third + 1)];
    }
    post(call).then(
      (answer) => reply(typeof answer === 'string' ? answer : 'E' + JSON.stringify('The desktop bridge sent no answer')),
      (error) => reply('E' + JSON.stringify(String((error && error.message) || error))),
    );
  }, true);
  globalThis.__tavroDeliver = (text) => doc.dispatchEvent(new CustomEventType('tavro:event', { detail: text }));
})();
)js";

}  // namespace

std::string_view bridge_script() { return kScript; }

}  // namespace tavro::shell
