// Turning failures and results into the short texts the user sees.
import facts from '../contract/facts.json';
import { hostText } from './bridge';
import type { LocalProxyTestResult, VpnNode } from './types';

const HIDDEN = '敏感信息已隐藏';

const SHARE_LINK = /\b(?:ss|ssr|vmess|vless|trojan|hysteria2|hy2|tuic):\/\/[^\s"',}]+/gi;
const SENSITIVE_KEY =
  /\b(?:token|auth_data|subscribe_url|password|uuid|private_key|short_id|raw)\s*[:=]\s*[^\s,，。]+/gi;
const BEARER = /Authorization:\s*Bearer\s+[^\s,，。]+/gi;

/** Hides share links, credential key/value pairs and bearer headers, then trims. */
export function redactSensitiveText(text: string): string {
  return text.replace(SHARE_LINK, HIDDEN).replace(SENSITIVE_KEY, HIDDEN).replace(BEARER, HIDDEN).trim();
}

/** The redacted message of a caught failure; empty when the failure carries no text. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') {
    return redactSensitiveText(error);
  }
  if (error instanceof Error) {
    return redactSensitiveText(error.message ?? '');
  }
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return redactSensitiveText((error as { message: string }).message);
  }
  return '';
}

/** "label成功 · HTTP 204 · 312ms · message", leaving out the parts that are zero or repeat the head. */
export function testSummary(result: LocalProxyTestResult, label: string): string {
  const head = label + (result.success ? '成功' : '失败');
  const parts = [head];
  if (result.statusCode) {
    parts.push(`HTTP ${result.statusCode}`);
  }
  if (result.durationMs) {
    parts.push(`${result.durationMs}ms`);
  }
  const message = redactSensitiveText(result.message ?? '');
  if (message && !message.includes(head)) {
    parts.push(message);
  }
  return parts.join(' · ');
}

/** A node's protocol in capitals. */
export function protocolLabel(node: Pick<VpnNode, 'protocol'> | null | undefined): string {
  const protocol = node?.protocol ?? '';
  return protocol ? protocol.toUpperCase() : '未知协议';
}

/** The answer to a connection refused for want of administrator rights (the host's wording). */
export const adminRequiredText = () => hostText('needAdmin');
/** The answer to a connection refused for a missing core file (the host's wording). */
export const coreMissingText = () => hostText('coreMissing');
// Sentences the back end owns and would answer with; the page's checks say them first.
export const LOCAL_PROXY_RUNNING_TEXT = facts.sentences.localProxyRunning;
export const MODE_SWITCH_BLOCKED_TEXT = facts.sentences.disconnectBeforeModeSwitch;

/** Rewords a failed connect or switch into one short sentence. */
export function connectionErrorText(error: unknown): string {
  const t = errorText(error);
  if (t.includes('管理员')) {
    return adminRequiredText();
  }
  if (t.includes('核心文件') || t.includes('sing-box.exe') || t.includes('内核')) {
    return coreMissingText();
  }
  if (t.includes('本地代理')) {
    return LOCAL_PROXY_RUNNING_TEXT;
  }
  if (t.includes('节点')) {
    return '当前线路暂不可用，请切换其他线路后重试。';
  }
  if (t.includes('超时') || t.toLowerCase().includes('deadline exceeded')) {
    return '连接超时，请断开后重试，或切换其他节点。';
  }
  if (t.includes('网络')) {
    return '网络异常。如断开后网络仍异常，请点击恢复网络或重启电脑。';
  }
  return redactSensitiveText(t) || '连接失败，请切换线路后重试。';
}
