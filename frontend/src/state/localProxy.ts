// The settings page's local proxy panel: start, stop, test, the test browser and copying the
// proxy addresses, with the panel's own busy value and lines.
import { useState } from 'react';
import * as api from '../lib/bridge';
import { errorText } from '../lib/text';
import type { LocalProxyStatus, LocalProxyTestResult } from '../lib/types';
import { writeClipboard } from '../lib/webview';
import { useExclusive, whileBusy } from './actions';
import type { Runtime } from './runtime';

export type ProxyLoading = '' | 'start' | 'stop' | 'test' | 'browser';

interface LocalProxyDeps {
  runtime: Runtime;
  selectedNodeId: string;
  clearConnectionError: () => void;
}

export function useLocalProxy({ runtime, selectedNodeId, clearConnectionError }: LocalProxyDeps) {
  const exclusive = useExclusive();
  const [proxyLoading, setProxyLoading] = useState<ProxyLoading>('');
  const [proxyError, setProxyError] = useState('');
  const [proxyTest, setProxyTest] = useState<LocalProxyTestResult | null>(null);
  const [copyMessage, setCopyMessage] = useState('');

  // One busy value for the four buttons: whichever operation ends first empties it.
  const busyAs = (loading: ProxyLoading) => (on: boolean) => setProxyLoading(on ? loading : '');

  // Starts or stops the proxy. On failure the proxy's own state is read back, since the call may
  // have half happened.
  const switchProxy = (loading: 'start' | 'stop', call: () => Promise<LocalProxyStatus>, failure: string) => {
    setProxyError('');
    setProxyTest(null);
    return whileBusy(
      busyAs(loading),
      async () => {
        runtime.setProxyStatus(await call());
        await runtime.refreshTunStatus();
        await runtime.refreshConnectionStatus();
      },
      async (error) => {
        setProxyError(errorText(error) || failure);
        await runtime.refreshProxyStatus();
        await runtime.refreshConnectionStatus();
      },
    );
  };

  const onStartProxy = async () => {
    if (!selectedNodeId) {
      setProxyError('请选择一个可用线路。');
      return;
    }
    if (runtime.tunRunning) {
      setProxyError('TUN 已连接，请先断开连接再启动本地代理。');
      return;
    }
    if (runtime.proxyRunning) {
      setProxyError('本地代理已启动，请先停止代理再重新启动。');
      return;
    }
    const nodeId = selectedNodeId;
    await exclusive('proxy-start', async () => {
      clearConnectionError();
      await switchProxy('start', () => api.StartLocalProxy(nodeId), '本地代理启动失败，请切换线路后重试。');
    });
  };

  const onStopProxy = () =>
    exclusive('proxy-stop', () => switchProxy('stop', () => api.StopLocalProxy(), '停止代理失败，请稍后重试。'));

  const onTestProxy = () =>
    exclusive('proxy-test', () => {
      setProxyError('');
      setProxyTest(null);
      return whileBusy(
        busyAs('test'),
        async () => setProxyTest(await api.TestLocalProxy()),
        (error) => setProxyError(errorText(error) || '本地代理测试失败，请确认代理已启动。'),
      );
    });

  const onOpenProxyTestBrowser = () =>
    exclusive('proxy-browser', () => {
      setProxyError('');
      return whileBusy(
        busyAs('browser'),
        () => api.OpenProxyTestBrowser().then(() => undefined),
        (error) => setProxyError(errorText(error) || '打开测试浏览器失败。'),
      );
    });

  const onCopyProxyAddress = async (name: string, text: string) => {
    setProxyError('');
    try {
      await writeClipboard(text);
      setCopyMessage(`已复制 ${name} 代理地址`);
    } catch {
      setProxyError('复制失败，请手动选择代理地址。');
    }
  };

  /** Empties the error line and the test result, and with `copy` the copy confirmation too. */
  const clearLines = (copy = false) => {
    setProxyError('');
    setProxyTest(null);
    if (copy) {
      setCopyMessage('');
    }
  };

  return {
    proxyLoading,
    proxyError,
    proxyTest,
    copyMessage,
    onStartProxy,
    onStopProxy,
    onTestProxy,
    onOpenProxyTestBrowser,
    onCopyProxyAddress,
    clearLines,
  };
}

export type LocalProxy = ReturnType<typeof useLocalProxy>;
