import { Icon, type IconName } from '../components/Icon';
import { KillSwitchNotice } from '../components/KillSwitchNotice';
import { Notice } from '../components/Notice';
import { hostText } from '../lib/bridge';
import { PROXY_MODES } from '../lib/connection';
import { availablePercent, expiryDateText, remainingTimeText, usagePercent } from '../lib/subscription';
import { MODE_SWITCH_BLOCKED_TEXT, protocolLabel, testSummary } from '../lib/text';
import { RECONNECTED_MESSAGE, type ProxyMode } from '../lib/types';
import {
  useConnectionContext,
  useNodesContext,
  useProxyModeContext,
  useRuntimeContext,
  useSessionContext,
} from '../state/AppState';

function ConnectionHero() {
  const c = useConnectionContext();
  const { selectedNode } = useNodesContext();
  const { tunEnv } = useRuntimeContext();
  const node = c.healingNode ?? selectedNode;
  const state = c.view.displayConnectionState;
  const connected = c.view.connected;
  const ending = connected || state === 'reconnecting';
  return (
    <section className={`connection-hero state-${state}`}>
      <div className="connection-copy">
        <span className="eyebrow">One Click Connect</span>
        <h1>{c.texts.title}</h1>
        <p>{c.texts.description}</p>
        <div className="current-line-summary">
          <Icon name="server" />
          <div>
            <span className="current-line-label">当前节点</span>
            <strong>{node?.name || '未选择节点'}</strong>
            <small>{node ? `${protocolLabel(node)} · ${node.section}` : '请选择一个可用线路'}</small>
          </div>
        </div>
      </div>
      <div className="connection-action">
        <button
          type="button"
          className="connect-button"
          disabled={c.mainButtonDisabled}
          onClick={() => void c.onMainConnectionAction()}
        >
          <Icon name={ending ? 'power' : 'zap'} />
          <span>{c.texts.buttonLabel}</span>
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={c.tunLoading === 'test'}
          onClick={() => void c.onTestTun()}
        >
          <Icon name="wifi" />
          <span>{c.tunLoading === 'test' ? '测试中...' : '测试连接'}</span>
        </button>
      </div>
      <div className="connection-notices">
        {tunEnv && !tunEnv.isAdmin ? <Notice tone="warning">{hostText('adminNotice')}</Notice> : null}
        {tunEnv && tunEnv.isAdmin && !tunEnv.coreInstalled ? (
          <Notice tone="danger">{hostText('coreMissing')}</Notice>
        ) : null}
        <KillSwitchNotice />
        {c.connectionNotice ? <Notice tone="success">{c.connectionNotice}</Notice> : null}
        {c.reconnected ? <Notice tone="success">{RECONNECTED_MESSAGE}</Notice> : null}
        {c.backendError ? <Notice tone="danger">{c.backendError}</Notice> : null}
        {c.connectionError ? <Notice tone={connected ? 'warning' : 'danger'}>{c.connectionError}</Notice> : null}
        {c.tunTest ? (
          <Notice tone={c.tunTest.success ? 'success' : 'danger'}>{testSummary(c.tunTest, 'TUN 连通性测试')}</Notice>
        ) : null}
        {c.showNetworkRecovery ? (
          <div className="recovery-row">
            <span>如断开后网络异常，请点击恢复网络或重启电脑。</span>
            <button
              type="button"
              className="text-button"
              disabled={c.recoveryLoading || connected}
              onClick={() => void c.onRecoverNetwork()}
            >
              {c.recoveryLoading ? '恢复中...' : '恢复网络'}
            </button>
          </div>
        ) : null}
        {c.networkRecovery ? (
          <Notice tone={c.networkRecovery.success ? 'success' : 'danger'}>{c.networkRecovery.message}</Notice>
        ) : null}
      </div>
    </section>
  );
}

function MetricTile({ icon, label, value, note }: { icon: IconName; label: string; value: string; note?: string }) {
  return (
    <div className="metric-tile">
      <span className="metric-icon">
        <Icon name={icon} />
      </span>
      <div>
        <span className="metric-label">{label}</span>
        <strong className="metric-value">{value}</strong>
        {note ? <small className="metric-note">{note}</small> : null}
      </div>
    </div>
  );
}

function SubscriptionOverview() {
  const sub = useSessionContext().snapshot?.subscribe ?? null;
  const available = availablePercent(sub);
  return (
    <section className="subscription-overview surface-card">
      <div className="overview-head">
        <div>
          <span className="eyebrow">Subscription</span>
          <h2>{sub?.planName || '正在读取套餐'}</h2>
          <p>{sub?.statusText || '正在同步套餐、流量与有效期'}</p>
        </div>
        <div className="available-badge">
          <strong>{available}%</strong>
          <span>可用</span>
        </div>
      </div>
      <div
        className="available-track"
        role="progressbar"
        aria-label="套餐可用百分比"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={available}
      >
        <span style={{ width: `${available}%` }} />
      </div>
      <div className="subscription-metrics">
        <MetricTile icon="wifi" label="已用流量" value={`${sub?.usedText || '0 B'} / ${sub?.totalText || '0 B'}`} />
        <MetricTile icon="package" label="剩余流量" value={sub?.remainingText || '0 B'} />
        <MetricTile icon="clock" label="到期时间" value={expiryDateText(sub)} note={`剩余 ${remainingTimeText(sub)}`} />
        <MetricTile
          icon="shield"
          label="使用进度"
          value={`${usagePercent(sub)}%`}
          note={sub?.resetText || '未提供重置时间'}
        />
      </div>
    </section>
  );
}

function CardTitle({ eyebrow, title, icon }: { eyebrow: string; title: string; icon: IconName }) {
  return (
    <div className="card-title">
      <div>
        <span className="eyebrow">{eyebrow}</span>
        <h2>{title}</h2>
      </div>
      <span className="card-title-icon">
        <Icon name={icon} />
      </span>
    </div>
  );
}

function CurrentNodeCard() {
  const { selectedNode: node } = useNodesContext();
  const { tunTest } = useConnectionContext();
  const { onRefreshHome, setActivePage } = useSessionContext();
  return (
    <section className="current-node-card surface-card">
      <CardTitle eyebrow="Server" title="当前服务器" icon="server" />
      <div className="current-node-body">
        <strong className="current-node-name">{node?.name || '未选择节点'}</strong>
        <span className="current-node-meta">
          {node ? `${protocolLabel(node)} · ${node.section}` : '请先选择一个可用线路'}
        </span>
        <span className="current-node-state">{node ? '当前已选择' : '等待选择'}</span>
      </div>
      <p className={tunTest?.success ? 'inline-success' : 'inline-muted'}>
        {tunTest ? testSummary(tunTest, 'TUN 连通性测试') : '尚未进行本次连通性测试'}
      </p>
      <div className="card-buttons">
        <button type="button" className="outline-button" onClick={() => void onRefreshHome()}>
          <Icon name="refresh" />
          <span>更新订阅</span>
        </button>
        <button type="button" className="secondary-button" onClick={() => setActivePage('nodes')}>
          <span>切换节点</span>
          <Icon name="chevron" />
        </button>
      </div>
    </section>
  );
}

function ProxyModeCard() {
  const c = useProxyModeContext();
  const current = PROXY_MODES[c.proxyMode];
  const disabled = c.proxyModeLoading || c.proxyModeSwitchDisabled;
  let hint: string;
  if (c.proxyModeLoading) {
    hint = '正在切换代理模式...';
  } else if (c.proxyModeSwitchDisabled) {
    hint = MODE_SWITCH_BLOCKED_TEXT;
  } else {
    hint = c.proxyModeMessage;
  }
  return (
    <section className="proxy-mode-card surface-card">
      <CardTitle eyebrow="Mode" title="代理模式" icon="monitor" />
      <div className="mode-summary">
        <strong>{current.title}</strong>
        <span>{current.description}</span>
      </div>
      <div className="segmented-control" role="group" aria-label="代理模式">
        {(['global', 'rule'] as ProxyMode[]).map((mode) => (
          <button
            key={mode}
            type="button"
            className={c.proxyMode === mode ? 'is-active' : ''}
            aria-pressed={c.proxyMode === mode}
            disabled={disabled}
            onClick={() => void c.onChangeProxyMode(mode)}
          >
            {PROXY_MODES[mode].segment}
          </button>
        ))}
      </div>
      {hint ? <p className="mode-hint">{hint}</p> : null}
      {!c.proxyModeLoading && c.proxyModeError ? <p className="mode-hint is-danger">{c.proxyModeError}</p> : null}
    </section>
  );
}

export function HomePage() {
  const { snapshot, loginError } = useSessionContext();
  const sub = snapshot?.subscribe;
  return (
    <div className="page-stack">
      <ConnectionHero />
      <SubscriptionOverview />
      {loginError ? <Notice tone="danger">{loginError}</Notice> : null}
      {sub?.syncFailed ? (
        <Notice tone="danger">{sub.syncError || '订阅信息同步失败，可点击更新订阅后重试。'}</Notice>
      ) : null}
      <div className="dashboard-grid">
        <CurrentNodeCard />
        <ProxyModeCard />
      </div>
    </div>
  );
}
