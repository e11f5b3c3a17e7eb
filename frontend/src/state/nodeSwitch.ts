// The node page's choice: selecting a node while nothing runs, and switching a running
// connection to another node in one step (stop, then start the same kind with the new node).
import { useState } from 'react';
import * as api from '../lib/bridge';
import { connectionErrorText } from '../lib/text';
import { useExclusive, useLatest } from './actions';
import type { ConnectionStore } from './connection';
import type { LocalProxy } from './localProxy';
import type { NodeChoice } from './nodeChoice';
import type { Runtime } from './runtime';

export type SwitchTone = 'info' | 'success' | 'danger';

interface NodeSwitchDeps {
  runtime: Runtime;
  choice: NodeChoice;
  connection: ConnectionStore;
  clearProxyLines: LocalProxy['clearLines'];
}

export function useNodeSwitch({ runtime, choice, connection, clearProxyLines }: NodeSwitchDeps) {
  const exclusive = useExclusive();
  const [switching, setSwitching] = useState(false);
  const [switchMessage, setSwitchMessage] = useState('');
  const [switchTone, setSwitchTone] = useState<SwitchTone>('info');
  // The list as the last render saw it: a refresh during a switch may have replaced it.
  const latestNodes = useLatest(choice.nodes);

  const setStatus = (message: string, tone: SwitchTone) => {
    setSwitchMessage(message);
    setSwitchTone(tone);
  };

  // Makes the node the selected one and clears the lines that spoke of the previous one.
  const applySelection = (id: string, notice = '') => {
    choice.select(id, latestNodes.current);
    clearProxyLines(true);
    connection.clearLines(notice);
  };

  const switchTo = async (id: string, name: string) => {
    const { view } = connection;
    const local = view.localProxyActive;
    const stopTun = view.tunActive || view.otherRunning;
    setSwitching(true);
    setStatus(`正在切换到「${name}」，请稍候...`, 'info');
    connection.clearLines();
    clearProxyLines();
    connection.setPendingConnectionState('disconnecting');
    try {
      if (local) {
        runtime.setProxyStatus(await api.StopLocalProxy());
      }
      if (stopTun) {
        runtime.setConnectionStatus(await api.Disconnect());
      }
      await runtime.refreshRuntimeStatus();
      applySelection(id);
      setStatus(`正在重新连接「${name}」...`, 'info');
      connection.setPendingConnectionState('connecting');
      if (local) {
        runtime.setProxyStatus(await api.StartLocalProxy(id));
        await runtime.refreshTunStatus();
        await runtime.refreshConnectionStatus();
      } else {
        const result = await api.Connect(id);
        runtime.setConnectionStatus(result);
        if (result?.test) {
          connection.setTunTest(result.test);
        }
        await runtime.refreshProxyStatus();
        await runtime.refreshTunStatus();
      }
      const done = `已切换到「${name}」。`;
      connection.setConnectionError('');
      connection.setConnectionNotice(done);
      setStatus(done, 'success');
    } catch (error) {
      connection.setConnectionError(connectionErrorText(error));
      connection.setConnectionNotice('');
      setStatus('切换失败，请返回首页重试；如仍显示已连接，请先断开连接。', 'danger');
      await runtime.refreshRuntimeStatus();
    } finally {
      connection.setPendingConnectionState('');
      setSwitching(false);
    }
    await runtime.refreshRuntimeStatus();
  };

  const onSelectNode = (id: string) =>
    exclusive('switch', async () => {
      if (switching || connection.pendingConnectionState !== '') {
        return;
      }
      const node = choice.nodes.find((n) => n.id === id);
      if (!node || !node.enabled) {
        setStatus('当前线路暂不可用，请切换其他线路后重试。', 'danger');
        return;
      }
      if (!connection.view.connectionActive) {
        applySelection(id);
        setStatus(`已选择「${node.name}」。`, 'success');
        return;
      }
      if (id === choice.selectedNodeId) {
        setStatus('当前正在使用该节点。', 'info');
        return;
      }
      await switchTo(id, node.name);
    });

  return {
    switching,
    switchMessage,
    switchTone,
    onSelectNode,
    reset: () => {
      setSwitching(false);
      setStatus('', 'info');
    },
  };
}

export type NodeSwitch = ReturnType<typeof useNodeSwitch>;
