// Node page rules: grouping by line and the latency label.
import type { LocalProxyTestResult, VpnNode } from './types';

// The order of the client's protocol table (src/profile/protocol.cc); profile_test keeps the two equal.
const SECTION_RANK: Record<string, number> = {
  游戏线路: 0,
  安全线路: 1,
  稳定线路: 2,
  其他线路: 3,
};

export const OTHER_SECTION = '其他线路';

export interface NodeGroup {
  section: string;
  nodes: VpnNode[];
}

/** Groups nodes by section in first-appearance order, then orders groups by rank (stable). */
export function groupNodesBySection(nodes: VpnNode[]): NodeGroup[] {
  const groups: NodeGroup[] = [];
  const bySection = new Map<string, NodeGroup>();
  for (const node of nodes) {
    const section = node.section || OTHER_SECTION;
    let group = bySection.get(section);
    if (!group) {
      group = { section, nodes: [] };
      bySection.set(section, group);
      groups.push(group);
    }
    group.nodes.push(node);
  }
  const rank = (section: string) => SECTION_RANK[section] ?? 99;
  return groups
    .map((group, index) => ({ group, index }))
    .sort((a, b) => rank(a.group.section) - rank(b.group.section) || a.index - b.index)
    .map(({ group }) => group);
}

/** The selected node's latency label from the last TUN test, or undefined without a test. */
export function latencyText(tunTest: LocalProxyTestResult | null): string | undefined {
  if (!tunTest) {
    return undefined;
  }
  if (tunTest.durationMs) {
    return `${tunTest.durationMs}ms`;
  }
  return tunTest.success ? '可用' : '失败';
}
