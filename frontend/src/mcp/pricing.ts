// The price label of a publisher catalog entry.
export interface PricedPublisher {
  billing_model: 'x402_per_request' | 'prepaid_credits' | null;
  publisher_type: 'database' | 'mcp' | 'compute' | 'api';
  price_per_call: number | null;
  base_price_per_1000_rows: number | null;
  price_per_execution: number | null;
}

export function formatPrice(price: number): string {
  const decimals = price < 0.0001 ? 6 : price < 0.01 ? 5 : price < 1 ? 4 : 2;
  return `$${price.toFixed(decimals)}`;
}

export function pricingLabel(publisher: PricedPublisher): string {
  if (publisher.billing_model === 'prepaid_credits') {
    const price = publisher.price_per_execution;
    return price !== null && price > 0 ? `${formatPrice(price)}/execution` : 'Pay per execution';
  }
  if (publisher.publisher_type === 'database' && publisher.base_price_per_1000_rows !== null) {
    return `${formatPrice(publisher.base_price_per_1000_rows)}/1K rows`;
  }
  if (publisher.price_per_call === null) return 'Contact for pricing';
  if (publisher.price_per_call === 0) return 'Free';
  return `${formatPrice(publisher.price_per_call)}/call`;
}
