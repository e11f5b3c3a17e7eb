import { describe, expect, it } from 'vitest';
import { makeNode } from '../test/fakeBridge';
import {
  LAST_NODE_KEY,
  chooseNode,
  connectionTexts,
  deriveConnection,
  readRememberedNode,
  showNetworkRecovery,
  writeRememberedNode,
  type ConnectionInputs,
} from './connection';
import { emptyNode, type ConnectionStatus } from './types';

// Unknown states too: a newer back end may report one the page does not know yet.
const status = (state: string, running: boolean, mode?: string): ConnectionStatus => ({
  state: state as ConnectionStatus['state'],
  message: '',
  mode,
  running,
  node: emptyNode(),
  coreInstalled: true,
  isAdmin: true,
  checkPassed: false,
});
const running = { running: true } as never;
const base: ConnectionInputs = {
  proxyStatus: null,
  tunStatus: null,
  connectionStatus: null,
  connectionError: '',
  pendingConnectionState: '',
};

describe('deriveConnection', () => {
  it.each<[string, Partial<ConnectionInputs>, string, boolean]>([
    ['nothing known', {}, 'disconnected', false],
    ['back end says disconnected', { connectionStatus: status('disconnected', false) }, 'disconnected', false],
    ['tun status running', { tunStatus: running }, 'connected_tun', true],
    ['local proxy running', { proxyStatus: running }, 'connected_local', true],
    ['both running: TUN wins', { tunStatus: running, proxyStatus: running }, 'connected_tun', true],
    ['connection by mode tun', { connectionStatus: status('weird', true, 'tun') }, 'connected_tun', true],
    ['connection by state local', { connectionStatus: status('connected_local', true) }, 'connected_local', true],
    ['other running shows as TUN', { connectionStatus: status('something', true) }, 'connected_tun', true],
    ['error without anything running', { connectionError: 'x' }, 'error', false],
    ['error while TUN runs stays connected', { connectionError: 'x', tunStatus: running }, 'connected_tun', true],
    ['page-made failure record', { connectionStatus: status('error', false) }, 'error', false],
    [
      'pending wins over running',
      { pendingConnectionState: 'disconnecting', tunStatus: running },
      'disconnecting',
      true,
    ],
    ['pending wins over error', { pendingConnectionState: 'connecting', connectionError: 'x' }, 'connecting', false],
    ['not running record is not active', { connectionStatus: status('connected_tun', false) }, 'connected_tun', false],
    [
      'reconnecting without a core is active',
      { connectionStatus: status('reconnecting', false, 'tun') },
      'reconnecting',
      true,
    ],
    [
      'reconnecting wins over a page error and a core starting',
      { connectionStatus: status('reconnecting', true, 'tun'), connectionError: 'x', tunStatus: running },
      'reconnecting',
      true,
    ],
    ['given up is not active', { connectionStatus: status('error', false, 'tun') }, 'error', false],
  ])('%s', (_name, patch, display, active) => {
    const view = deriveConnection({ ...base, ...patch });
    expect(view.displayConnectionState).toBe(display);
    expect(view.connectionActive).toBe(active);
  });

  it.each([
    ['tun', true, false],
    ['local_proxy', false, true],
    [undefined, true, false],
  ])('reconnecting in mode %s ends as that mode', (mode, tun, local) => {
    const view = deriveConnection({ ...base, connectionStatus: status('reconnecting', false, mode) });
    expect([view.tunActive, view.localProxyActive]).toEqual([tun, local]);
  });
});

describe('connectionTexts', () => {
  it.each([
    ['connecting', '', '连接中', '正在生成 TUN 配置、校验 sing-box 并测试网络。', '连接中...'],
    ['connected_tun', '', '已连接', 'TUN 全局接管已开启，系统网络正在通过 zantrivola VPN。', '断开连接'],
    ['connected_local', '', '本地代理已启动', '本地 mixed / SOCKS5 / HTTP 代理运行中，未接管系统网络。', '断开连接'],
    ['disconnecting', '', '断开中', '正在停止连接并恢复系统网络。', '断开中...'],
    ['error', 'boom', '连接失败', '请按提示处理后重试，或先切换其他线路。', '重新连接'],
    ['disconnected', '', '未连接', '点击连接后将使用当前节点启动 TUN 全局接管。', '连接'],
    ['anything else', '', '未连接', '点击连接后将使用当前节点启动 TUN 全局接管。', '连接'],
    ['constructor', '', '未连接', '点击连接后将使用当前节点启动 TUN 全局接管。', '连接'],
    ['connected_tun', 'boom', '连接异常', '当前连接仍在运行，请先断开连接后再重试或切换节点。', '断开连接'],
    ['connected_local', 'boom', '连接异常', '当前连接仍在运行，请先断开连接后再重试或切换节点。', '断开连接'],
    ['disconnecting', 'boom', '断开中', '正在停止连接并恢复系统网络。', '断开中...'],
  ])('%s with error %j', (state, error, title, description, button) => {
    expect(connectionTexts(state, error)).toEqual({ title, description, buttonLabel: button });
  });

  it.each([
    ['连接中断，正在重新连接…（第 2 次）', '连接中断，正在重新连接…（第 2 次）'],
    ['', '连接意外中断，正在使用当前节点自动重新连接。'],
  ])('reconnecting describes itself with the back end’s message %j', (message, description) => {
    expect(connectionTexts('reconnecting', '', message)).toEqual({
      title: '正在重新连接',
      description,
      buttonLabel: '断开连接',
    });
  });
});

describe('showNetworkRecovery', () => {
  const failed = { success: false, statusCode: 0, durationMs: 0, message: '' };
  const passed = { ...failed, success: true };
  it.each([
    [false, null, '', null, false],
    [false, { success: true, message: 'ok' }, '', null, true],
    [false, null, 'err', null, true],
    [false, null, '', failed, true],
    [false, null, '', passed, false],
    [true, { success: true, message: 'ok' }, 'err', failed, false],
  ])('active=%s recovery=%j error=%j test=%j → %s', (active, recovery, error, test, expected) => {
    expect(showNetworkRecovery(active, recovery, error, test)).toBe(expected);
  });
});

function memoryStorage(initial?: string) {
  const map = new Map<string, string>();
  if (initial !== undefined) {
    map.set(LAST_NODE_KEY, initial);
  }
  return {
    map,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
  };
}

describe('remembered node', () => {
  it.each([
    ['absent', undefined, null],
    ['not JSON', '{oops', null],
    ['JSON null', 'null', null],
    ['missing section', JSON.stringify({ id: 'a', name: 'n', protocol: 'p' }), null],
    ['empty name', JSON.stringify({ id: 'a', name: '', protocol: 'p', section: 's' }), null],
    ['number id', JSON.stringify({ id: 1, name: 'n', protocol: 'p', section: 's' }), null],
    ['complete', JSON.stringify({ id: 'a', name: 'n', protocol: 'p', section: 's' }), 'a'],
  ])('%s', (_name, raw, id) => {
    expect(readRememberedNode(memoryStorage(raw))?.id ?? null).toBe(id);
  });

  it('writes exactly the four texts and reads them back', () => {
    const storage = memoryStorage();
    writeRememberedNode(storage, makeNode('abc', '游戏线路', { port: 9, server: 'secret.example' }));
    expect(JSON.parse(storage.map.get(LAST_NODE_KEY)!)).toEqual({
      id: 'abc',
      name: '节点 abc',
      protocol: 'trojan',
      section: '游戏线路',
    });
    expect(readRememberedNode(storage)?.id).toBe('abc');
  });

  it('ignores a storage that refuses to write', () => {
    const refusing = {
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    expect(() => writeRememberedNode(refusing, makeNode('a', 's'))).not.toThrow();
  });
});

describe('chooseNode', () => {
  const off = makeNode('off', '游戏线路', { enabled: false });
  const on1 = makeNode('on1', '稳定线路');
  const on2 = makeNode('on2', '安全线路');
  const remember = (id: string) => ({ id, name: 'n', protocol: 'p', section: 's' });
  it.each([
    ['empty list clears a selection', [], 'x', null, null],
    ['empty list with nothing selected changes nothing', [], '', null, undefined],
    ['selection still listed stands', [off, on1, on2], 'on2', remember('on1'), undefined],
    ['remembered node wins, even disabled', [on1, off, on2], '', remember('off'), 'off'],
    ['remembered node not listed: first enabled', [off, on1, on2], '', remember('gone'), 'on1'],
    ['no memory: first enabled', [off, on2, on1], '', null, 'on2'],
    ['none enabled: first node', [off, { ...on1, enabled: false }], '', null, 'off'],
    ['dropped selection chooses again', [on1, on2], 'gone', remember('on2'), 'on2'],
  ])('%s', (_name, nodes, selected, remembered, expected) => {
    const pick = chooseNode(nodes, selected, remembered);
    expect(pick === null || pick === undefined ? pick : pick.id).toBe(expected);
  });
});
