import { describe, expect, it } from 'vitest';
import { deploymentReview } from './deploymentReview';
import { kDefaultMemoryPolicy } from './editorDraft';
import { kGmailPresets, type ToolRef } from './toolAccess';

const op = (id: string, approval = false): ToolRef => ({ kind: 'publisher', publisher_slug: 'acme', operation_id: id, require_approval: approval, permitted_actions: [{ action: id, capability: { kind: 'all' } }] });

describe('the deployment review', () => {
  it('summarises a new employee with publisher and connector refs', () => {
    const review = deploymentReview({
      runtimePolicy: null,
      memoryPolicy: kDefaultMemoryPolicy,
      presets: ['live_data', 'publisher_actions'],
      refs: [op('get_quote'), op('post_order', true), kGmailPresets.gmail_send_approval, { kind: 'remote_http', name: 'hook', method: 'post', endpoint: 'not a url' }],
      approvalPolicy: 'allow_mutations',
    });
    expect(review).toEqual({
      runtime: ['Default managed runtime policy'],
      memory: ['Graph memory enabled; explicit graph tools; automatic observation writes', 'RAG knowledge enabled; encrypted scan index'],
      toolAccess: ['Presets: Live data, Publisher actions', 'Typed refs: Publisher acme (2 operations), Connector gmail (messaging), Remote HTTP POST hook'],
      details: [
        'Publisher acme: 2 operations (get_quote, post_order) 1 operation requires approval',
        'Connector gmail (messaging); scopes: read, send; read: all; send: email; requires approval',
        'Remote HTTP POST hook; endpoint custom endpoint; no per-action leases',
      ],
      approvals: ['Mutation-capable tools allowed', '2 typed tools require approval', 'Blocked egress inbox not declared', 'No guardrail inbox routing declared'],
    });
  });

  it('names a declared runtime policy and a memory that is off', () => {
    const review = deploymentReview({
      runtimePolicy: {
        runtime_class: 'gvisor',
        network: { default: 'deny', egress_rules: [{}, {}], blocked_egress_inbox: true },
        process: { drop_capabilities: ['a', 'b', 'c', 'd', 'e'] },
        resources: {},
        guardrails: [{ route_to_inbox: true }],
      },
      memoryPolicy: null,
      presets: [],
      refs: [],
      approvalPolicy: 'read_only',
    });
    expect(review.runtime).toEqual(['Runtime class gvisor', 'Network default deny; 2 egress rules; blocked egress inbox on', 'drops a, b, c, d, +1 more', 'Resource policy declared']);
    expect(review.memory).toEqual(['Long-term memory disabled']);
    expect(review.toolAccess).toEqual(['Presets: none', 'No typed tool refs declared']);
    expect(review.approvals).toEqual(['Read-only by default', 'No per-tool approval gates declared', 'Blocked egress requests route to approval inbox', '1 guardrail can route to inbox']);
  });
});
