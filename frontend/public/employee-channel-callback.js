// A channel sign-in came back to this tab: hand its return address to the tab whose setup waits
// for it, then take the code out of the address bar and the history.
(function handBack(page) {
  var address = page.location.href;
  try {
    var channel = new page.BroadcastChannel('employee-channel-callback');
    channel.postMessage(address);
    channel.close();
  } catch (error) {
    // No channel to post on: the setup times out in its own tab.
  }
  page.history.replaceState(null, '', page.location.pathname);
})(window);
