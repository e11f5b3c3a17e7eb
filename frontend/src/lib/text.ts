// Turning failures and results into the short texts the user sees.
import facts from '../contract/facts.json';
import { hostText, type HostTexts } from './bridge';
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

// How a failed connect or switch is worded, as the back end keeps it beside its own table: the
// first row whose keyword the text holds (or, for `lowerKeywords`, its lower-case copy) answers
// with its sentence, or with the host's platform text it names.
interface ConnectionErrorRule {
  keywords: string[];
  lowerKeywords: string[];
  sentence: string;
  hostText: string;
}
const CONNECTION_ERROR_RULES: ConnectionErrorRule[] = facts.connectionErrors.rules;

/** Rewords a failed connect or switch into one short sentence. */
export function connectionErrorText(error: unknown): string {
  const t = errorText(error);
  const lower = t.toLowerCase();
  for (const rule of CONNECTION_ERROR_RULES) {
    if (rule.keywords.some((k) => t.includes(k)) || rule.lowerKeywords.some((k) => lower.includes(k))) {
      return rule.hostText ? hostText(rule.hostText as keyof HostTexts) : rule.sentence;
    }
  }
  return redactSensitiveText(t) || facts.connectionErrors.fallback;
}
