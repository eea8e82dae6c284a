import { useState } from 'preact/hooks';
import { api } from '../api';
import { need, problems } from '../checks';
import { ErrorBox, Field, toast, useChecks } from '../ui';

export function PasswordPage() {
  const [f, setF] = useState({ oldPassword: '', newPassword: '', again: '' });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const checks = useChecks(f, (v) =>
    problems({
      oldPassword: need(v.oldPassword, '当前密码'),
      newPassword: v.newPassword.length < 8 ? '新密码至少 8 个字符' : '',
      again: v.again !== v.newPassword ? '两次输入的新密码不一致' : '',
    }),
  );
  const set = (k: keyof typeof f) => (e: { currentTarget: HTMLInputElement }) => setF({ ...f, [k]: e.currentTarget.value });

  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    if (!checks.passes()) return;
    setBusy(true);
    try {
      await api.post('/sys/accounts/change-password', { oldPassword: f.oldPassword, newPassword: f.newPassword });
      toast('密码已修改');
      setF({ oldPassword: '', newPassword: '', again: '' });
      checks.reset();
    } catch (err) {
      setError(checks.failed(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="panel narrow" onSubmit={submit} aria-label="修改密码">
      <h2>修改密码</h2>
      <Field label="当前密码" required error={checks.errors.oldPassword}>
        <input name="oldPassword" type="password" autoComplete="current-password" value={f.oldPassword} onInput={set('oldPassword')} />
      </Field>
      <Field label="新密码" required error={checks.errors.newPassword} hint="至少 8 个字符">
        <input name="newPassword" type="password" autoComplete="new-password" value={f.newPassword} onInput={set('newPassword')} />
      </Field>
      <Field label="再输一次新密码" required error={checks.errors.again}>
        <input name="again" type="password" autoComplete="new-password" value={f.again} onInput={set('again')} />
      </Field>
      <ErrorBox error={error} />
      <button class="btn btn-primary" type="submit" disabled={busy}>
        保存
      </button>
    </form>
  );
}
