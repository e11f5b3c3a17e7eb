import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import facts from '../contract/facts.json';
import { WINDOWS_TEXTS } from '../test/fakeBridge';
import { connectionErrorText, errorText, protocolLabel, redactSensitiveText, testSummary } from './text';

const H = '敏感信息已隐藏';

describe('redactSensitiveText', () => {
  it.each([
    ['share link inside a sentence', '节点 trojan://pass@1.2.3.4:443?sni=a#名 无效', `节点 ${H} 无效`],
    ['upper-case scheme', 'bad VLESS://uuid@host:443', `bad ${H}`],
    ['link stops at quote, comma and brace', '{"l":"hy2://x@h:1","m":1}', `{"l":"${H}","m":1}`],
    ['ssr is a scheme of its own', 'ssr://abc, ss://def', `${H}, ${H}`],
    ['scheme must start at a word boundary', 'xtrojan://abc', 'xtrojan://abc'],
    ['key with equals sign', '登录失败 password=hunter2，请重试', `登录失败 ${H}，请重试`],
    ['key with colon and spaces', 'token : abc123 expired', `${H} expired`],
    ['key value ends at ideographic full stop', 'uuid=1234。后面保留', `${H}。后面保留`],
    ['key value ends at comma', 'short_id=ab12,private_key=xyz', `${H},${H}`],
    ['key is case-insensitive', 'Subscribe_URL=https://p/s?token=1', H],
    ['key must start at a word boundary', 'mytoken=abc', 'mytoken=abc'],
    ['bearer header', 'header Authorization: Bearer eyJhbGci.x.y sent', `header ${H} sent`],
    ['bearer header, lower case', 'authorization:bearer   abc，然后', `${H}，然后`],
    ['trims the result', '  plain text \n', 'plain text'],
    ['text without secrets stays', '连接超时，请重试。', '连接超时，请重试。'],
    ['empty stays empty', '', ''],
  ])('%s', (_name, input, expected) => {
    expect(redactSensitiveText(input)).toBe(expected);
  });
});

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['plain text rejection', '登录失败 password=x', `登录失败 ${H}`],
    ['error object', new Error('bad vmess://abc'), `bad ${H}`],
    ['object with a message', { message: '  网络异常 ' }, '网络异常'],
    ['number', 42, ''],
    ['nothing', undefined, ''],
    ['null', null, ''],
    ['text that redacts to nothing', 'trojan://secret@h:1', H],
  ])('%s', (_name, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe('testSummary', () => {
  it.each([
    [
      'success with code and duration',
      { success: true, statusCode: 204, durationMs: 312, message: '' },
      '本地代理测试',
      '本地代理测试成功 · HTTP 204 · 312ms',
    ],
    [
      'failure without anything',
      { success: false, statusCode: 0, durationMs: 0, message: '' },
      '本地代理测试',
      '本地代理测试失败',
    ],
    [
      'message that repeats the head is left out',
      { success: true, statusCode: 204, durationMs: 88, message: 'TUN 连通性测试成功' },
      'TUN 连通性测试',
      'TUN 连通性测试成功 · HTTP 204 · 88ms',
    ],
    [
      'message that contains the head is left out',
      { success: false, statusCode: 0, durationMs: 0, message: '延迟测试失败：超时' },
      '延迟测试',
      '延迟测试失败',
    ],
    [
      'other message is appended',
      { success: false, statusCode: 0, durationMs: 8001, message: 'TUN 测试超时' },
      '延迟测试',
      '延迟测试失败 · 8001ms · TUN 测试超时',
    ],
    [
      'message is redacted',
      { success: false, statusCode: 502, durationMs: 0, message: 'via trojan://p@h:1 failed' },
      '本地代理测试',
      `本地代理测试失败 · HTTP 502 · via ${H} failed`,
    ],
  ])('%s', (_name, result, label, expected) => {
    expect(testSummary(result, label)).toBe(expected);
  });
});

describe('protocolLabel', () => {
  it.each([
    [{ protocol: 'hysteria2' }, 'HYSTERIA2'],
    [{ protocol: 'vless' }, 'VLESS'],
    [{ protocol: '' }, '未知协议'],
    [null, '未知协议'],
  ])('%j → %s', (node, expected) => {
    expect(protocolLabel(node)).toBe(expected);
  });
});

describe('connectionErrorText', () => {
  beforeEach(() => {
    window.zantrivola = { texts: WINDOWS_TEXTS };
  });
  afterEach(() => {
    delete window.zantrivola;
  });

  it("answers in the host platform's words", () => {
    const linux = {
      ...WINDOWS_TEXTS,
      needAdmin: '请使用管理员组（sudo）中的账户运行 zantrivola VPN。',
      coreMissing: '核心文件缺失，请重新安装 zantrivola 软件包，确认 /usr/lib/zantrivola/core/sing-box 存在。',
    };
    window.zantrivola = { texts: linux };
    expect(connectionErrorText(linux.needAdmin)).toBe(linux.needAdmin);
    expect(connectionErrorText('TUN 模式需要管理员权限')).toBe(linux.needAdmin);
    expect(connectionErrorText(linux.coreMissing)).toBe(linux.coreMissing);
  });

  it('every row of the back end’s table answers a sentence or a text the host hands over', () => {
    expect(facts.connectionErrors.rules.length).toBeGreaterThan(0);
    for (const rule of facts.connectionErrors.rules) {
      expect(rule.sentence === '', JSON.stringify(rule)).toBe(rule.hostText !== '');
      if (rule.hostText) {
        expect(Object.keys(WINDOWS_TEXTS)).toContain(rule.hostText);
      }
    }
  });

  it.each<[string, unknown, string]>([
    [
      'administrator',
      'TUN 模式需要以管理员身份运行，请关闭客户端后右键以管理员身份运行。',
      '请右键以管理员身份运行 zantrivola VPN。',
    ],
    [
      'core file',
      '核心文件缺失，请确认 core\\sing-box.exe 存在',
      '核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。',
    ],
    [
      'core executable name',
      'exec: sing-box.exe not found',
      '核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。',
    ],
    ['kernel wording', '内核启动失败', '核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。'],
    ['local proxy', '本地代理正在运行，请先停止', '本地代理正在运行，请先停止本地代理后再使用一键连接。'],
    ['node comes before timeout', 'TUN 测试超时，请断开后重试或切换节点。', '当前线路暂不可用，请切换其他线路后重试。'],
    ['timeout', '连接超时', '连接超时，请断开后重试，或切换其他节点。'],
    [
      'deadline exceeded in any case',
      new Error('context Deadline Exceeded'),
      '连接超时，请断开后重试，或切换其他节点。',
    ],
    ['network', '网络不可达', '网络异常。如断开后网络仍异常，请点击恢复网络或重启电脑。'],
    ['administrator wins over everything', '节点超时网络管理员', '请右键以管理员身份运行 zantrivola VPN。'],
    ['other text is redacted', 'check failed: password=abc', `check failed: ${H}`],
    ['empty falls back', '', '连接失败，请切换线路后重试。'],
    ['non-text falls back', { code: 1 }, '连接失败，请切换线路后重试。'],
  ])('%s', (_name, input, expected) => {
    expect(connectionErrorText(input)).toBe(expected);
  });
});
