import { useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { toast } from '../ui';

export function PasswordPage() {
  const [oldPassword, setOld] = useState('');
  const [newPassword, setNew] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    if (newPassword.length < 8) return setError('新密码至少 8 个字符');
    if (newPassword !== again) return setError('两次输入的新密码不一致');
    setBusy(true);
    try {
      await api.post('/sys/accounts/change-password', { oldPassword, newPassword });
      toast('密码已修改');
      setOld('');
      setNew('');
      setAgain('');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="panel narrow" onSubmit={submit} aria-label="修改密码">
      <h2>修改密码</h2>
      <label class="field">
        <span class="field-label">当前密码</span>
        <input name="oldPassword" type="password" autoComplete="current-password" value={oldPassword} onInput={(e) => setOld(e.currentTarget.value)} />
      </label>
      <label class="field">
        <span class="field-label">新密码</span>
        <input name="newPassword" type="password" autoComplete="new-password" value={newPassword} onInput={(e) => setNew(e.currentTarget.value)} />
      </label>
      <label class="field">
        <span class="field-label">再输一次新密码</span>
        <input name="again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
      </label>
      {error && (
        <div class="error-box" role="alert">
          {error}
        </div>
      )}
      <button class="btn btn-primary" type="submit" disabled={busy}>
        保存
      </button>
    </form>
  );
}
