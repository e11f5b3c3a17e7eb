// The page's copies of the back end's contract, checked against the files the C++ suite writes
// from the real operation table and ToJSON code (tests/app/contract_test.cc).
import { beforeEach, describe, expect, it } from 'vitest';
import * as api from '../lib/bridge';
import { UNCALLED_OPERATIONS, type OperationName } from '../lib/bridge';
import { LOCAL_PROXY_RUNNING_TEXT, adminRequiredText, connectionErrorText, coreMissingText } from '../lib/text';
import { createFakeBridge, type FakeState } from '../test/fakeBridge';
import { BACKEND_CONNECTION_STATES } from '../lib/types';
import contract from './contract.json';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
const operations: Record<string, { arity: number; result: string }> = contract.operations;
const records: Record<string, Json> = contract.records;
const optional: Record<string, string[]> = contract.optional;

describe('bound operations', () => {
  const wrapped = Object.keys(operations).filter((name) => !(UNCALLED_OPERATIONS as readonly string[]).includes(name));

  it('the page wraps every operation it does not list as uncalled, with the table arity', () => {
    for (const name of wrapped) {
      const wrapper = (api as unknown as Record<string, unknown>)[name];
      expect(typeof wrapper, name).toBe('function');
      expect((wrapper as (...args: string[]) => unknown).length, name).toBe(operations[name].arity);
    }
  });

  it('names no operation that the table lacks', () => {
    for (const name of UNCALLED_OPERATIONS) {
      expect(operations, name).toHaveProperty(name);
    }
  });
});

// The result shape the page may receive: every member that the back end always writes, and no
// member that it never writes, with the sample's kind of value, at every depth.
function expectShape(value: Json, sample: Json, optionalPaths: string[], path: string) {
  if (Array.isArray(sample)) {
    expect(Array.isArray(value), path).toBe(true);
    for (const item of value as Json[]) {
      expectShape(item, sample[0], optionalPaths, `${path}[]`);
    }
    return;
  }
  if (sample === null || typeof sample !== 'object') {
    expect(typeof value, path).toBe(typeof sample);
    return;
  }
  expect(value !== null && typeof value === 'object' && !Array.isArray(value), path).toBe(true);
  const object = value as Record<string, Json>;
  const prefix = path ? `${path}.` : '';
  for (const key of Object.keys(object)) {
    expect(Object.keys(sample), `${prefix}${key} is not written by the back end`).toContain(key);
  }
  for (const [key, member] of Object.entries(sample)) {
    if (key in object) {
      expectShape(object[key], member, optionalPaths, `${prefix}${key}`);
    } else {
      expect(optionalPaths, `${prefix}${key} is always written by the back end`).toContain(`${prefix}${key}`);
    }
  }
}

function expectResult(operation: string, value: unknown) {
  const result = operations[operation].result;
  if (result === 'null' || result === 'string' || result === 'boolean') {
    expect(value === null ? 'null' : typeof value, operation).toBe(result);
    return;
  }
  const list = result.endsWith('[]');
  const name = list ? result.slice(0, -2) : result;
  expect(records, operation).toHaveProperty(name);
  const sample = list ? [records[name]] : records[name];
  expectShape(value as Json, sample, optional[name], '');
}

// A valid argument for each operation that takes one.
function argFor(name: string): string {
  if (name === 'SetProxyMode') {
    return 'rule';
  }
  if (name === 'RuntimeStatus') {
    return '';
  }
  return name === 'SetLaunchAtLogin' || name === 'SetConnectAtStart' ? 'true' : 'n1';
}

describe('the fake host', () => {
  const states: [string, Partial<FakeState>][] = [
    ['signed in, TUN running', { loggedIn: true, running: 'tun', nodeId: 'n1' }],
    ['signed in, local proxy running', { loggedIn: true, running: 'local_proxy', nodeId: 'n2' }],
    ['signed out, nothing running', {}],
    [
      'signed in, TUN being restarted',
      { loggedIn: true, running: 'tun', nodeId: 'n1', healing: 'reconnecting', connectionMessage: '第 2 次' },
    ],
    ['signed in, restarts given up', { loggedIn: true, healing: 'error', connectionMessage: '自动重新连接失败。' }],
  ];

  it.each(states)('answers every operation in the back end’s shapes: %s', async (_name, initial) => {
    const fake = createFakeBridge(initial);
    const names = Object.keys(fake.handlers) as OperationName[];
    expect(names.sort()).toEqual(
      Object.keys(operations)
        .filter((name) => !(UNCALLED_OPERATIONS as readonly string[]).includes(name))
        .sort(),
    );
    for (const name of names) {
      const handler = fake.handlers[name] as (...args: string[]) => Promise<unknown>;
      const args = Array.from({ length: operations[name].arity }, () => argFor(name));
      expectResult(name, await handler(...args));
    }
    // The poll's other answer: "unchanged", for the revision just answered.
    const { revision } = await fake.handlers.RuntimeStatus('');
    const unchanged = await fake.handlers.RuntimeStatus(revision);
    expect(unchanged).toEqual({ unchanged: true, revision });
    expectResult('RuntimeStatus', unchanged);
  });
});

describe('connection sentences of the back end', () => {
  // What the page shows for each sentence the back end's connection may fail with: the page's
  // keyword table must still pick the intended row when a back-end sentence is reworded.
  // The host's platform texts answer the administrator and core-file rows.
  beforeEach(() => createFakeBridge().install());
  it.each([
    ['needAdmin', () => adminRequiredText()],
    ['coreMissing', () => coreMissingText()],
    ['localProxyRunning', LOCAL_PROXY_RUNNING_TEXT],
    ['nodeUnavailable', '当前线路暂不可用，请切换其他线路后重试。'],
    ['tunTestTimeout', '当前线路暂不可用，请切换其他线路后重试。'],
    ['connectFailed', contract.connectionSentences.connectFailed],
    ['connectivityFailed', contract.connectionSentences.connectivityFailed],
  ])('%s', (key, shown) => {
    const sentences: Record<string, string> = contract.connectionSentences;
    expect(Object.keys(sentences)).toContain(key);
    const expected = typeof shown === 'function' ? shown() : shown;
    expect(expected).not.toBe('');
    expect(connectionErrorText(sentences[key])).toBe(expected);
  });
});

describe('connection states', () => {
  it('the page knows every state the back end reports, and no other', () => {
    expect([...BACKEND_CONNECTION_STATES].sort()).toEqual([...contract.connectionStates].sort());
  });
});
