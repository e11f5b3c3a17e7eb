// The node list of the snapshot, the selected node, and the automatic choice that keeps a
// listed selection, else takes the remembered node, the first enabled one or the first one.
import { useEffect, useMemo, useState } from 'react';
import { chooseNode, readRememberedNode, writeRememberedNode } from '../lib/connection';
import { groupNodesBySection } from '../lib/nodes';
import type { HomeSnapshot, VpnNode } from '../lib/types';
import { storage } from '../lib/webview';

export function useNodeChoice(snapshot: HomeSnapshot | null) {
  const [selectedNodeId, setSelectedNodeId] = useState('');
  const nodes = useMemo<VpnNode[]>(() => snapshot?.subscribe?.nodes ?? [], [snapshot]);
  const nodeGroups = useMemo(() => groupNodesBySection(nodes), [nodes]);
  const selectedNode = useMemo(() => nodes.find((n) => n.id === selectedNodeId) ?? null, [nodes, selectedNodeId]);

  // The automatic choice whenever the list or the selection changes. It reads and writes the
  // remembered node in the web view's storage, so it runs as an effect.
  useEffect(() => {
    const pick = chooseNode(nodes, selectedNodeId, readRememberedNode(storage()));
    if (pick === undefined) {
      return;
    }
    if (pick !== null) {
      writeRememberedNode(storage(), pick);
    }
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the pick depends on storage read here
    setSelectedNodeId(pick?.id ?? '');
  }, [nodes, selectedNodeId]);

  /** Makes a listed node the selected one and remembers it. */
  const select = (id: string, listed: VpnNode[] = nodes) => {
    setSelectedNodeId(id);
    const node = listed.find((n) => n.id === id);
    if (node) {
      writeRememberedNode(storage(), node);
    }
  };

  return {
    nodes,
    nodeGroups,
    selectedNodeId,
    selectedNode,
    select,
    reset: () => setSelectedNodeId(''),
  };
}

export type NodeChoice = ReturnType<typeof useNodeChoice>;
