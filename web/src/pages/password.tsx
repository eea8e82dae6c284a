// Changing one's own password: the page behind "修改密码", and the form an account signed in with a
// first password (made by an administrator or --create-admin) sees before anything else. That one
// takes the password just typed at sign-in as the current one, so it asks only for the new one.
import { useState } from 'preact/hooks';
import { auth, signOutEverywhere } from '../api/auth';
import { need, problems } from '../checks';
import { currentToken, session, setMustChangePassword, takeFirstPassword } from '../session';
import { ErrorBox, Field, toast, useChecks, useForm } from '../ui';

function PasswordForm({ first }: { first: boolean }) {
  // Known only in the tab that signed in; another tab, or a reload, asks for it.
  const [known] = useState(() => (first ? takeFirstPassword() : ''));
  const form = useForm({ oldPassword: known, newPassword: '', again: '' });
  const f = form.values;
  const set = form.set;
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const username = session.value?.username ?? '';
  // The server's own rules, said before sending: a password that is the user name would be taken
  // for a first password again at the next sign-in.
  const checks = useChecks(f, (v) =>
    problems({
      oldPassword: need(v.oldPassword, first ? '初始密码' : '当前密码'),
      newPassword:
        v.newPassword.length < 8
          ? '新密码至少 8 个字符'
          : v.newPassword === v.oldPassword
            ? '新密码不能与旧密码相同'
            : v.newPassword === username
              ? '新密码不能与用户名相同'
              : '',
      again: v.again !== v.newPassword ? '两次输入的新密码不一致' : '',
    }),
  );

  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    if (!checks.passes()) return;
    setBusy(true);
    const token = currentToken();
    try {
      const r = await auth.changePassword({
        oldPassword: f.oldPassword,
        newPassword: f.newPassword,
      });
      toast('密码已修改');
      if (first) {
        // A server that hands out a fresh token with the change: that one goes on.
        const next = r && typeof r === 'object' && typeof r.token === 'string' ? r.token : '';
        setMustChangePassword(token, false, next);
        if (location.hash !== '#/') location.hash = '#/';
        return;
      }
      form.replace({ oldPassword: '', newPassword: '', again: '' });
      checks.reset();
    } catch (err) {
      setError(checks.failed(err));
    } finally {
      setBusy(false);
    }
  };

  const label = first ? '设置新密码' : '修改密码';
  return (
    <form class={first ? 'login-card' : 'panel narrow'} onSubmit={submit} aria-label={label}>
      {first ? (
        <>
          <h1>请先修改初始密码</h1>
          <p class="notice" data-testid="first-password">
            {username} 仍在使用初始密码：设置自己的新密码后才能继续使用控制台。
          </p>
        </>
      ) : (
        <h2>修改密码</h2>
      )}
      {!known && (
        <Field label={first ? '初始密码' : '当前密码'} required error={checks.errors.oldPassword}>
          <input name="oldPassword" type="password" autoComplete="current-password" value={f.oldPassword} onInput={set('oldPassword')} />
        </Field>
      )}
      <Field label="新密码" required error={checks.errors.newPassword} hint="至少 8 个字符">
        <input name="newPassword" type="password" autoComplete="new-password" value={f.newPassword} onInput={set('newPassword')} autoFocus={first} />
      </Field>
      <Field label="再输一次新密码" required error={checks.errors.again}>
        <input name="again" type="password" autoComplete="new-password" value={f.again} onInput={set('again')} />
      </Field>
      {/* The initial password was the one typed at sign-in; a wrong one is said in its words. */}
      <ErrorBox error={error || (known ? checks.errors.oldPassword ?? '' : '')} />
      <button class={'btn btn-primary' + (first ? ' btn-block' : '')} type="submit" disabled={busy}>
        保存
      </button>
      {first && (
        <button class="btn btn-link btn-block" type="button" onClick={() => void signOutEverywhere()}>
          退出登录
        </button>
      )}
    </form>
  );
}

export function PasswordPage() {
  return <PasswordForm first={false} />;
}

export function FirstPasswordPage() {
  return (
    <div class="login-page">
      <PasswordForm first />
    </div>
  );
}
