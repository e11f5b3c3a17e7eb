// The kill switch of the settings page: read whenever the page opens; a change answers with
// what the back end then holds.
import { useEffect, useState } from 'react';
import * as api from '../lib/bridge';
import { errorText } from '../lib/text';
import type { KillSwitchStatus } from '../lib/types';
import { whileBusy } from './actions';

export function useKillSwitch() {
  const [status, setStatus] = useState<KillSwitchStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let shown = true;
    api.GetKillSwitch().then(
      (result) => shown && setStatus(result),
      (e: unknown) => shown && setError(errorText(e) || '无法读取断网保护设置。'),
    );
    return () => {
      shown = false;
    };
  }, []);

  const onChange = (on: boolean) => {
    setError('');
    return whileBusy(
      setLoading,
      async () => setStatus(await api.SetKillSwitch(on ? 'true' : 'false')),
      async (e) => {
        setError(errorText(e) || '断网保护设置失败，请稍后重试。');
        setStatus(await api.GetKillSwitch().catch(() => status));
      },
    );
  };

  return { enabled: status?.enabled === true, known: status !== null, loading, error, onChange };
}
