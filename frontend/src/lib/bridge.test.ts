import { afterEach, describe, expect, it } from 'vitest';
import { Connect, Login, MISSING_BACKEND_MESSAGE, Ping, browserOpenURL, call, getBackend, hostText } from './bridge';
import { WINDOWS_TEXTS } from '../test/fakeBridge';

afterEach(() => {
  delete window.zantrivola;
});

describe('bridge', () => {
  it.each([
    ['no host object', undefined],
    ['host without App', {}],
    ['App without the operation', { App: {} }],
  ])('rejects with the missing-back-end error: %s', async (_name, host) => {
    window.zantrivola = host;
    await expect(Ping()).rejects.toThrow(MISSING_BACKEND_MESSAGE);
    await expect(call('Disconnect')).rejects.toBeInstanceOf(Error);
  });

  it('passes text arguments through and resolves with the parsed result', async () => {
    const seen: unknown[][] = [];
    window.zantrivola = {
      App: {
        Login: async (...args: unknown[]) => {
          seen.push(args);
          return { email: 'a@b.c', loggedIn: true };
        },
      } as never,
    };
    await expect(Login(' a@b.c ', 'pw ')).resolves.toEqual({ email: 'a@b.c', loggedIn: true });
    expect(seen).toEqual([[' a@b.c ', 'pw ']]);
  });

  it('hands the host rejection text to the caller unchanged', async () => {
    window.zantrivola = { App: { Connect: () => Promise.reject('节点不存在') } };
    await expect(Connect('abc')).rejects.toBe('节点不存在');
  });

  it('looks the host object up afresh at each call', async () => {
    await expect(Ping()).rejects.toThrow(MISSING_BACKEND_MESSAGE);
    window.zantrivola = { App: { Ping: async () => 'ready' } };
    expect(getBackend()).toBeDefined();
    await expect(Ping()).resolves.toBe('ready');
  });

  it('reads the platform texts the host hands over, and nothing without a host', () => {
    expect(hostText('needAdmin')).toBe('');
    window.zantrivola = { texts: { ...WINDOWS_TEXTS, clientLabel: 'Linux Client' } };
    expect(hostText('clientLabel')).toBe('Linux Client');
    expect(hostText('coreMissing')).toBe(WINDOWS_TEXTS.coreMissing);
  });

  it('browserOpenURL throws without a host runtime so callers can fall back', () => {
    expect(() => browserOpenURL('https://example.com')).toThrow();
  });
});
