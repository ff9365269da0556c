import { describe, expect, it } from 'vitest';
import { classifyMemoryStartFailure } from './startFailure';

describe('classifyMemoryStartFailure', () => {
  it.each([
    ['TavroDB query returned HTTP 401: bad key', 401, "Tavro couldn't authorize memory storage"],
    ['Failed to list projects: returned http 403', 403, "Tavro couldn't authorize memory storage"],
    ['TavroDB query returned HTTP 402: pay', 402, 'Tavro memory storage needs an active plan or balance'],
    ['TavroDB API key not available — log in to Tavro Desktop so the key is provisioned', null, 'Tavro is still finishing your account setup'],
    ['Failed to create database: returned HTTP 409: exists', 409, "Tavro couldn't set up memory storage"],
    ['Failed to get project: returned HTTP 422', 422, "Tavro couldn't set up memory storage"],
    ['returned HTTP 404 and api key not available', 404, 'Tavro is still finishing your account setup'],
    ['TavroDB database "x" did not become ready after 90 attempts', null, "Tavro couldn't reach memory storage just now"],
    ['TavroDB query returned HTTP 503: busy', 503, "Tavro couldn't reach memory storage just now"],
  ])('%s', (message, status, start) => {
    const failure = classifyMemoryStartFailure(new Error(message));
    expect(failure.status).toBe(status);
    expect(failure.message.startsWith(start)).toBe(true);
  });

  it('reads a plain text and a record with a message', () => {
    expect(classifyMemoryStartFailure('returned HTTP 402').status).toBe(402);
    expect(classifyMemoryStartFailure({ message: 'returned HTTP 400' }).status).toBe(400);
  });
});
