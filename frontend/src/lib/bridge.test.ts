import { afterEach, describe, expect, it } from 'vitest';
import {
  AppInfo,
  Connect,
  CurrentSession,
  Login,
  MISSING_BACKEND_MESSAGE,
  Ping,
  askEarly,
  browserOpenURL,
  call,
  dropEarly,
  getBackend,
  hostText,
  onStatusPush,
} from './bridge';
import type { RuntimeStatus } from './types';
import { WINDOWS_TEXTS } from '../test/fakeBridge';

afterEach(() => {
  dropEarly();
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

  it('hands on the sets the host pushes, skips what is not a set, and stops when asked', () => {
    expect(() => onStatusPush(() => undefined)()).not.toThrow();
    let deliver: (set: RuntimeStatus) => void = () => undefined;
    let stopped = 0;
    window.zantrivola = {
      onStatus: (listener) => {
        deliver = listener;
        return () => {
          stopped += 1;
        };
      },
    };
    const seen: string[] = [];
    const stop = onStatusPush((set) => seen.push(set.revision));
    deliver({ unchanged: false, revision: '4' });
    deliver(null as never);
    deliver({ unchanged: false } as never);
    expect(seen).toEqual(['4']);
    stop();
    expect(stopped).toBe(1);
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

  describe('early answers', () => {
    // A host that counts what it is asked and answers with the count so far.
    function countingHost() {
      const asked: string[] = [];
      const answer = (name: string) => () => {
        asked.push(name);
        return Promise.resolve(`${name} ${asked.filter((n) => n === name).length}`);
      };
      window.zantrivola = {
        App: {
          Ping: answer('Ping'),
          AppInfo: answer('AppInfo') as never,
          CurrentSession: () => {
            asked.push('CurrentSession');
            return Promise.reject('读取登录状态失败');
          },
        },
      };
      return asked;
    }

    it('asks once at once; the first caller takes the answer, later callers ask afresh', async () => {
      const asked = countingHost();
      askEarly(['Ping', 'AppInfo', 'Ping']);
      expect(asked).toEqual(['Ping', 'AppInfo']);
      await expect(Ping()).resolves.toBe('Ping 1');
      expect(asked).toEqual(['Ping', 'AppInfo']);
      await expect(Ping()).resolves.toBe('Ping 2');
      await expect(AppInfo()).resolves.toBe('AppInfo 1');
      expect(asked).toEqual(['Ping', 'AppInfo', 'Ping']);
    });

    it('hands a failure to the caller that takes it', async () => {
      const asked = countingHost();
      askEarly(['CurrentSession']);
      await expect(CurrentSession()).rejects.toBe('读取登录状态失败');
      expect(asked).toEqual(['CurrentSession']);
    });

    it('drops what nobody took, so later calls never get an old answer', async () => {
      const asked = countingHost();
      askEarly(['Ping']);
      dropEarly();
      await expect(Ping()).resolves.toBe('Ping 2');
      expect(asked).toEqual(['Ping', 'Ping']);
    });

    it('asks nothing of a host without the operation; a bridge injected later still answers', async () => {
      askEarly(['Ping']);
      window.zantrivola = { App: { Ping: async () => 'ready' } };
      await expect(Ping()).resolves.toBe('ready');
    });
  });
});
