// The start-at-login switches of the settings page: read afresh whenever the page opens, since
// the user may remove the autostart entry outside the program.
import { useCallback, useEffect, useState } from 'react';
import * as api from '../lib/bridge';
import { errorText } from '../lib/text';
import type { StartupSettings } from '../lib/types';
import { whileBusy } from './actions';

const READ_FAILED = '无法读取开机启动设置。';

export function useStartupSettings() {
  const [settings, setSettings] = useState<StartupSettings | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    try {
      setSettings(await api.GetStartupSettings());
    } catch (e) {
      setError(errorText(e) || READ_FAILED);
    }
  }, []);

  useEffect(() => {
    // The page mounts afresh each time it is opened; an answer after it was left is dropped.
    let shown = true;
    api.GetStartupSettings().then(
      (result) => {
        if (shown) {
          setSettings(result);
        }
      },
      (e: unknown) => {
        if (shown) {
          setError(errorText(e) || READ_FAILED);
        }
      },
    );
    return () => {
      shown = false;
    };
  }, []);

  const change = (set: (on: string) => Promise<StartupSettings>, on: boolean, fallback: string) => {
    setError('');
    return whileBusy(
      setLoading,
      async () => setSettings(await set(on ? 'true' : 'false')),
      async (e) => {
        setError(errorText(e) || fallback);
        await load();
      },
    );
  };

  return {
    launchAtLogin: settings?.launchAtLogin === true,
    connectAtStart: settings?.connectAtStart === true,
    known: settings !== null,
    loading,
    error,
    onChangeLaunchAtLogin: (on: boolean) => change(api.SetLaunchAtLogin, on, '开机启动设置失败，请稍后重试。'),
    onChangeConnectAtStart: (on: boolean) => change(api.SetConnectAtStart, on, '启动时连接设置失败，请稍后重试。'),
  };
}
