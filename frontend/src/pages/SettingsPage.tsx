import type { ReactNode } from 'react';
import { Icon } from '../components/Icon';
import { Notice } from '../components/Notice';
import facts from '../contract/facts.json';
import { hostText, websiteUrl } from '../lib/bridge';
import { protocolLabel, testSummary } from '../lib/text';
import { openWebsite } from '../lib/webview';
import { useLocalProxyContext, useNodesContext, useRuntimeContext, useSessionContext } from '../state/AppState';
import { useKillSwitch } from '../state/killSwitch';
import { useStartupSettings } from '../state/startup';

// The local proxy's fixed loopback addresses, as the back end configures and reports them.
const { mixed: MIXED, socks: SOCKS, http: HTTP } = facts.localProxy;

function portOf(address: string): string {
  return address.slice(address.lastIndexOf(':') + 1);
}

function SettingRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="setting-row">
      <span className="setting-label">{label}</span>
      <div className="setting-content">{children}</div>
    </div>
  );
}

function Switch(props: {
  label: string;
  checked: boolean;
  disabled: boolean;
  text: string;
  onChange: (on: boolean) => void;
}) {
  return (
    <label className={props.disabled ? 'switch-row' : 'switch-row is-enabled'}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.label}
        onChange={(event) => props.onChange(event.target.checked)}
      />
      <span className="switch-track" aria-hidden="true" />
      <span>{props.text}</span>
    </label>
  );
}

function SettingsPanel() {
  const { tunEnv } = useRuntimeContext();
  const startup = useStartupSettings();
  const killSwitch = useKillSwitch();
  const { productInfo, onRefreshHome } = useSessionContext();
  return (
    <section className="surface-card settings-panel">
      <SettingRow label="语言">
        <select value="zh-CN" disabled aria-label="语言" onChange={() => undefined}>
          <option value="zh-CN">简体中文</option>
        </select>
      </SettingRow>
      <SettingRow label="SOCKS5 / HTTP 端口">
        <div className="readonly-ports">
          <span>mixed: {portOf(MIXED)}</span>
          <span>socks: {portOf(SOCKS)}</span>
          <span>http: {portOf(HTTP)}</span>
        </div>
      </SettingRow>
      <SettingRow label="TUN 模式">
        <div className="status-stack">
          <strong>已支持</strong>
          <span>需要管理员权限，开启后系统网络将由 zantrivola VPN 接管。</span>
          {tunEnv ? <span>{tunEnv.isAdmin ? '当前具备管理员权限' : '当前未以管理员身份运行'}</span> : null}
        </div>
      </SettingRow>
      <SettingRow label="开机启动">
        <div className="status-stack">
          <Switch
            label="开机启动"
            checked={startup.launchAtLogin}
            disabled={!startup.known || startup.loading}
            onChange={(on) => void startup.onChangeLaunchAtLogin(on)}
            text="登录系统后在托盘中启动，不打开窗口"
          />
          <Switch
            label="启动时连接"
            checked={startup.connectAtStart}
            disabled={!startup.known || startup.loading || !startup.launchAtLogin}
            onChange={(on) => void startup.onChangeConnectAtStart(on)}
            text="开机启动后连接上次成功连接的节点（需要管理员权限）"
          />
          {startup.error ? <Notice tone="danger">{startup.error}</Notice> : null}
        </div>
      </SettingRow>
      <SettingRow label="断网保护">
        <div className="status-stack">
          <Switch
            label="断网保护"
            checked={killSwitch.enabled}
            disabled={!killSwitch.known || killSwitch.loading}
            onChange={(on) => void killSwitch.onChange(on)}
            text="VPN 意外中断时阻止网络直连，直到重新连接、断开连接或恢复网络。"
          />
          {killSwitch.error ? <Notice tone="danger">{killSwitch.error}</Notice> : null}
        </div>
      </SettingRow>
      <SettingRow label="订阅">
        <button type="button" className="secondary-button" onClick={() => void onRefreshHome()}>
          <Icon name="refresh" />
          <span>更新订阅</span>
        </button>
      </SettingRow>
      <SettingRow label="版本信息">
        <div className="status-stack">
          <strong>Version {productInfo?.version || '0.1.0-beta'}</strong>
          <span>zantrivola VPN is up to date</span>
        </div>
      </SettingRow>
      <SettingRow label="关于">
        <div className="status-stack">
          <strong>zantrivola VPN</strong>
          <button type="button" className="text-button" onClick={openWebsite}>
            {websiteUrl()}
          </button>
          <span>{hostText('channelNotice')}</span>
        </div>
      </SettingRow>
    </section>
  );
}

const ADDRESSES = [
  { label: 'mixed', key: 'mixedAddress', fallback: MIXED },
  { label: 'socks5', key: 'socksAddress', fallback: SOCKS, copyName: 'SOCKS5', copy: `socks5://${SOCKS}` },
  { label: 'http', key: 'httpAddress', fallback: HTTP, copyName: 'HTTP', copy: `http://${HTTP}` },
] as const;

function LocalProxyPanel() {
  const c = useLocalProxyContext();
  const { proxyStatus: status, proxyRunning, tunRunning } = useRuntimeContext();
  const { selectedNode, selectedNodeId } = useNodesContext();
  let detail: string;
  if (proxyRunning) {
    detail = `当前节点：${status?.node?.name || selectedNode?.name || '已选择节点'}`;
  } else if (selectedNode) {
    detail = `${selectedNode.name} · ${protocolLabel(selectedNode)}`;
  } else {
    detail = '请选择节点后启动本地代理。';
  }
  const loading = c.proxyLoading;
  return (
    <section className="surface-card local-proxy-panel">
      <div className="card-title">
        <div>
          <span className="eyebrow">Advanced</span>
          <h2>本地代理</h2>
        </div>
        <span className="card-title-icon">
          <Icon name="monitor" />
        </span>
      </div>
      <div className="mode-summary">
        <strong>{status?.message || '本地代理未启动'}</strong>
        <span>{detail}</span>
      </div>
      <div className="proxy-buttons">
        <button
          type="button"
          className="primary-button"
          disabled={!selectedNodeId || proxyRunning || tunRunning || loading === 'start'}
          onClick={() => void c.onStartProxy()}
        >
          {loading === 'start' ? '启动中...' : '启动本地代理'}
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={!proxyRunning || loading === 'stop'}
          onClick={() => void c.onStopProxy()}
        >
          {loading === 'stop' ? '停止中...' : '停止代理'}
        </button>
        <button
          type="button"
          className="outline-button"
          disabled={!proxyRunning || loading === 'test'}
          onClick={() => void c.onTestProxy()}
        >
          {loading === 'test' ? '测试中...' : '测试代理'}
        </button>
        <button
          type="button"
          className="outline-button"
          disabled={!proxyRunning || loading === 'browser'}
          onClick={() => void c.onOpenProxyTestBrowser()}
        >
          {loading === 'browser' ? '打开中...' : '打开测试浏览器'}
        </button>
      </div>
      {tunRunning ? <Notice tone="warning">TUN 已连接，请先断开连接再启动本地代理。</Notice> : null}
      <div className="proxy-address-grid">
        {ADDRESSES.map((row) => (
          <div className="proxy-address" key={row.label}>
            <span className="proxy-address-label">{row.label}</span>
            <code>{status?.[row.key] || row.fallback}</code>
            {'copy' in row ? (
              <button
                type="button"
                className="icon-button"
                title={`复制 ${row.label} 代理地址`}
                aria-label={`复制 ${row.label} 代理地址`}
                onClick={() => void c.onCopyProxyAddress(row.copyName, row.copy)}
              >
                <Icon name="copy" />
              </button>
            ) : null}
          </div>
        ))}
      </div>
      {c.copyMessage ? <Notice tone="success">{c.copyMessage}</Notice> : null}
      {c.proxyTest ? (
        <Notice tone={c.proxyTest.success ? 'success' : 'danger'}>{testSummary(c.proxyTest, '本地代理测试')}</Notice>
      ) : null}
      {c.proxyError ? <Notice tone="danger">{c.proxyError}</Notice> : null}
    </section>
  );
}

export function SettingsPage() {
  return (
    <div className="page-stack">
      <div className="page-heading">
        <span className="eyebrow">Settings</span>
        <h1>设置中心</h1>
        <p>端口、TUN、订阅与版本信息。</p>
      </div>
      <div className="settings-grid">
        <SettingsPanel />
        <LocalProxyPanel />
      </div>
    </div>
  );
}
