// The proxy mode card: the stored mode, and changing it while no connection runs.
import { useCallback, useState } from 'react';
import * as api from '../lib/bridge';
import { MODE_SWITCH_BLOCKED_TEXT, errorText } from '../lib/text';
import type { ProxyMode } from '../lib/types';
import { useExclusive, whileBusy } from './actions';

const asMode = (mode: string): ProxyMode => (mode === 'rule' ? 'rule' : 'global');

export function useProxyMode(switchDisabled: boolean) {
  const exclusive = useExclusive();
  const [proxyMode, setProxyMode] = useState<ProxyMode>('global');
  const [proxyModeLoading, setProxyModeLoading] = useState(false);
  const [proxyModeMessage, setProxyModeMessage] = useState('');
  const [proxyModeError, setProxyModeError] = useState('');

  const loadProxyMode = useCallback(async () => {
    try {
      setProxyMode(asMode(await api.GetProxyMode()));
    } catch {
      setProxyMode('global');
    }
  }, []);

  const onChangeProxyMode = async (mode: ProxyMode) => {
    setProxyModeError('');
    setProxyModeMessage('');
    if (mode === proxyMode) {
      setProxyModeMessage('当前已是该代理模式。');
      return;
    }
    if (switchDisabled) {
      setProxyModeError(MODE_SWITCH_BLOCKED_TEXT);
      return;
    }
    await exclusive('proxy-mode', () =>
      whileBusy(
        setProxyModeLoading,
        async () => {
          setProxyMode(asMode(await api.SetProxyMode(mode)));
          setProxyModeMessage('代理模式已切换，下次连接生效。');
        },
        async (error) => {
          setProxyModeError(errorText(error) || '代理模式切换失败，请稍后重试。');
          await loadProxyMode();
        },
      ),
    );
  };

  return {
    proxyMode,
    proxyModeLoading,
    proxyModeMessage,
    proxyModeError,
    proxyModeSwitchDisabled: switchDisabled,
    loadProxyMode,
    onChangeProxyMode,
    resetLines: () => {
      setProxyModeMessage('');
      setProxyModeError('');
    },
  };
}

export type ProxyModeState = ReturnType<typeof useProxyMode>;
