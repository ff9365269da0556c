// The stand-ins of the services the tools reach that another area owns and has not built yet: each
// refuses, so a call on it ends as an ordinary error result and never as a made-up answer.
import type { GatewayStorePort, PublisherOAuthPort, X402Port } from './gatewayRoutes';

export const notBuiltYet = (service: string) => new Error(`${service} is not available yet`);

export const kGatewayStoreStandIn: GatewayStorePort = {
  callPublisherTool: () => Promise.reject(notBuiltYet('the gateway store')),
  callVendorTool: () => Promise.reject(notBuiltYet('the gateway store')),
};

// Without account discovery the gateway route refuses to pick a default account.
export const kPublisherOAuthStandIn: PublisherOAuthPort = {
  routing: async () => null,
  providerSlugOf: () => null,
  setThreadOAuthConnectionId: () => undefined,
};

// Without the wallet nothing is paid: the reservation is released and the call fails.
export const kX402StandIn: X402Port = {
  parsePaymentRequired: () => {
    throw notBuiltYet('the x402 payment store');
  },
  chargeOf: () => null,
  handlePaymentRequired: async () => ({ success: false, error: notBuiltYet('the x402 payment store').message }),
};
