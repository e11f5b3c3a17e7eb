import { useEffect, useState } from 'react';
import { Icon } from '../components/Icon';
import { Notice } from '../components/Notice';
import { keepPinned, latencyLabel, latencyOutcome, latencyTone, sortByLatency } from '../lib/latency';
import { latencyText as latencyOf } from '../lib/nodes';
import { protocolLabel, testSummary } from '../lib/text';
import type { NodeLatency, VpnNode } from '../lib/types';
import { useConnectionContext, useNodesContext, useSessionContext } from '../state/AppState';

function NodeCard({
  node,
  selected,
  connected,
  switching,
  latency,
  latencyTitle,
  measured,
  onSelect,
  onPointer,
}: {
  node: VpnNode;
  selected: boolean;
  connected: boolean;
  switching: boolean;
  latency?: string;
  latencyTitle?: string;
  measured?: NodeLatency;
  onSelect: (id: string) => void;
  onPointer: (id: string, inside: boolean) => void;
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
    small = measured ? '已测速' : '未测试';
  }
  const meta = `${protocolLabel(node)} · ${node.section}`;
  // A failed test's sentence is the card's tooltip too.
  const failure = measured && latencyOutcome(measured) !== 'ok' ? measured.message : '';
  const title = `${node.name} · ${meta}${latencyTitle ? ` · ${latencyTitle}` : ''}${failure ? ` · ${failure}` : ''}`;
  return (
    <button
      type="button"
      className={`node-card${selected ? ' is-selected' : ''}`}
      title={title}
      disabled={switching}
      data-node-id={node.id}
      onClick={() => onSelect(node.id)}
      onMouseEnter={() => onPointer(node.id, true)}
      onMouseLeave={() => onPointer(node.id, false)}
    >
      <span className="node-status-dot" />
      <span className="node-main">
        <span className="node-name-row">
          <strong>{node.name}</strong>
          {measured ? (
            <span className={`node-latency is-${latencyTone(measured)}`} title={measured.message}>
              {latencyLabel(measured)}
            </span>
          ) : null}
        </span>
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

// The card under the pointer and the order each section showed when the pointer entered it.
interface Pinned {
  id: string;
  orders: Map<string, string[]>;
}

// A section's cards as shown: list order, or by latency with the pinned card held in place.
function shownOrder(
  sorted: boolean,
  latencies: ReadonlyMap<string, NodeLatency>,
  pinned: Pinned | null,
  section: string,
  nodes: VpnNode[],
): VpnNode[] {
  if (!sorted) {
    return nodes;
  }
  const next = sortByLatency(nodes, latencies);
  return pinned ? keepPinned(next, pinned.orders.get(section) ?? [], pinned.id) : next;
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
  let testLabel = '延迟测试';
  if (c.switching) {
    testLabel = '切换中...';
  } else if (tunLoading === 'test') {
    testLabel = '测试中...';
  }
  const { latencies, latencyRunning, loadLatencies } = c;
  const allLabel = latencyRunning ? `测速中 ${latencies.size}/${nodeCount}` : '全部测速';
  // The results the back end still keeps, whenever the list is shown afresh.
  useEffect(() => {
    void loadLatencies();
  }, [c.nodes, loadLatencies]);
  // The card under the pointer stays where it is while results re-sort the others: entering a
  // card keeps the order shown at that moment as the place it holds.
  const [pinned, setPinned] = useState<Pinned | null>(null);
  const ordered = (section: string, nodes: VpnNode[]) => shownOrder(c.sortByLatency, latencies, pinned, section, nodes);
  const onPointer = (id: string, inside: boolean) => {
    if (!inside) {
      setPinned((current) => (current?.id === id ? null : current));
      return;
    }
    const orders = new Map(c.nodeGroups.map((g) => [g.section, ordered(g.section, g.nodes).map((n) => n.id)]));
    setPinned({ id, orders });
  };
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
            <span>{testLabel}</span>
          </button>
          <button
            type="button"
            className="outline-button"
            disabled={latencyRunning || nodeCount === 0}
            onClick={() => void c.onTestAllLatencies()}
          >
            <Icon name="wifi" />
            <span>{allLabel}</span>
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
      {c.latencyError ? <Notice tone="danger">{c.latencyError}</Notice> : null}
      <section className="node-section surface-card" id="node-section">
        <div className="section-heading">
          <div>
            <span className="eyebrow">Nodes</span>
            <h2>线路选择</h2>
          </div>
          <div className="section-tools">
            <button
              type="button"
              className={`sort-toggle${c.sortByLatency ? ' is-on' : ''}`}
              aria-pressed={c.sortByLatency}
              onClick={() => c.setSortByLatency(!c.sortByLatency)}
            >
              按延迟排序
            </button>
            <span className="section-count">{nodeCount} 个节点</span>
          </div>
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
                  {ordered(group.section, group.nodes).map((n) => {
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
                        measured={latencies.get(n.id)}
                        onSelect={(id) => void c.onSelectNode(id)}
                        onPointer={onPointer}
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
