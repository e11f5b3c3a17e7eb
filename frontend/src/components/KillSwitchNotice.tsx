// The kill switch's block stands without a tunnel: the one sentence, and the two ways out.
import facts from '../contract/facts.json';
import { useConnectionContext, useRuntimeContext } from '../state/AppState';

export function KillSwitchNotice() {
  const c = useConnectionContext();
  const { connectionStatus } = useRuntimeContext();
  if (c.view.connected || connectionStatus?.message !== facts.sentences.killSwitchBlocking) {
    return null;
  }
  return (
    <div className="recovery-row" role="alert">
      <span>{facts.sentences.killSwitchBlocking}</span>
      <button
        type="button"
        className="text-button"
        disabled={c.recoveryLoading}
        onClick={() => void c.onRecoverNetwork()}
      >
        {c.recoveryLoading ? '恢复中...' : '恢复网络'}
      </button>
      <button
        type="button"
        className="text-button"
        disabled={c.mainButtonDisabled}
        onClick={() => void c.onMainConnectionAction()}
      >
        重新连接
      </button>
    </div>
  );
}
