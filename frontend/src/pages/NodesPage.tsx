import { Icon } from '../components/Icon';
import { Notice } from '../components/Notice';
import { latencyText as latencyOf } from '../lib/nodes';
import { protocolLabel, testSummary } from '../lib/text';
import type { VpnNode } from '../lib/types';
import { useConnectionContext, useNodesContext, useSessionContext } from '../state/AppState';

function NodeCard({
  node,
  selected,
  connected,
  switching,
  latency,
  latencyTitle,
  onSelect,
}: {
  node: VpnNode;
  selected: boolean;
  connected: boolean;
  switching: boolean;
  latency?: string;
  latencyTitle?: string;
  onSelect: (id: string) => void;
}) {
  let label: string;
  let small: string;
  if (selected && connected) {
    label = '当前连接';
    small = latency ?? '已连接';
  } else if (selected) {
    label = '已选择';
    small = latency ?? '未测试';
  } else {
    label = node.enabled ? '可用' : '不可用';
    small = '未测试';
  }
  const meta = `${protocolLabel(node)} · ${node.section}`;
  const title = `${node.name} · ${meta}${latencyTitle ? ` · ${latencyTitle}` : ''}`;
  return (
    <button
      type="button"
      className={`node-card${selected ? ' is-selected' : ''}`}
      title={title}
      disabled={switching}
      onClick={() => onSelect(node.id)}
    >
      <span className="node-status-dot" />
      <span className="node-main">
        <strong>{node.name}</strong>
        <span>{meta}</span>
      </span>
      <span className="node-state">
        <span className="node-state-label">
          {selected && connected ? <Icon name="check" className="node-state-check" /> : null}
          {label}
        </span>
        <small title={latencyTitle}>{small}</small>
      </span>
    </button>
  );
}

export function NodesPage() {
  const c = useNodesContext();
  const { view, tunTest, tunLoading, connectionError, onTestTun } = useConnectionContext();
  const { snapshot, onRefreshHome, setActivePage } = useSessionContext();
  const node = c.selectedNode;
  const display = view.displayConnectionState;
  const cardConnected = display === 'connected_tun' || display === 'connected_local';
  const busyState = cardConnected || display === 'disconnecting';
  const statusText = c.switchMessage || (busyState ? '当前已连接，点击其他节点将自动切换。' : '');
  const tone = c.switching ? 'info' : c.switchTone;
  const latency = latencyOf(tunTest);
  const latencyTitle = tunTest ? testSummary(tunTest, '延迟测试') : undefined;
  const sub = snapshot?.subscribe;
  const nodeCount = c.nodes.length;
  let latencyLabel = '延迟测试';
  if (c.switching) {
    latencyLabel = '切换中...';
  } else if (tunLoading === 'test') {
    latencyLabel = '测试中...';
  }
  return (
    <div className="node-select-page">
      <header className="node-select-header surface-card">
        <button type="button" className="back-button" onClick={() => setActivePage('home')}>
          <Icon name="chevron" back />
          <span>返回</span>
        </button>
        <div className="node-select-title">
          <span className="eyebrow">Nodes</span>
          <h1>选择节点</h1>
          <p>{node ? `当前节点：${node.name} · ${protocolLabel(node)} · ${node.section}` : '请选择一个可用线路'}</p>
        </div>
        <div className="node-select-actions">
          <button
            type="button"
            className="outline-button"
            disabled={c.switching || tunLoading === 'test'}
            onClick={() => void onTestTun()}
          >
            <Icon name="wifi" />
            <span>{latencyLabel}</span>
          </button>
          <button
            type="button"
            className="secondary-button"
            disabled={c.switching}
            onClick={() => void onRefreshHome()}
          >
            <Icon name="refresh" />
            <span>更新订阅</span>
          </button>
        </div>
      </header>
      {statusText ? <div className={`node-switch-status is-${tone}`}>{statusText}</div> : null}
      {connectionError ? <Notice tone={busyState ? 'warning' : 'danger'}>{connectionError}</Notice> : null}
      {tunTest ? (
        <Notice tone={tunTest.success ? 'success' : 'danger'}>{testSummary(tunTest, '延迟测试')}</Notice>
      ) : null}
      <section className="node-section surface-card" id="node-section">
        <div className="section-heading">
          <div>
            <span className="eyebrow">Nodes</span>
            <h2>线路选择</h2>
          </div>
          <span className="section-count">{nodeCount} 个节点</span>
        </div>
        {sub?.nodeSyncFailed ? (
          <p className="empty-state">{sub.nodeSyncError || '节点同步失败，可点击更新订阅后重试。'}</p>
        ) : nodeCount === 0 ? (
          <p className="empty-state">暂无可用节点，请更新订阅。</p>
        ) : (
          <div className="node-groups">
            {c.nodeGroups.map((group) => (
              <div className="node-group" key={group.section}>
                <div className="node-group-title">
                  <h3>{group.section}</h3>
                  <span>{group.nodes.length} 个</span>
                </div>
                <div className="node-list">
                  {group.nodes.map((n) => {
                    const selected = n.id === c.selectedNodeId;
                    return (
                      <NodeCard
                        key={n.id}
                        node={n}
                        selected={selected}
                        connected={cardConnected}
                        switching={c.switching}
                        latency={selected ? latency : undefined}
                        latencyTitle={selected ? latencyTitle : undefined}
                        onSelect={(id) => void c.onSelectNode(id)}
                      />
                    );
                  })}
                </div>
              </div>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
