// Sign-in with the captcha image (click it for a new one). The captcha is used up by every
// attempt, so a failed attempt fetches a new image.
import { useEffect, useState } from 'preact/hooks';
import { auth } from '../api/auth';
import { errorText } from '../api/client';
import type { Captcha } from '../api/types.gen';
import { rememberFirstPassword, signInNotice, startSession } from '../session';

export function LoginPage() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [captcha, setCaptcha] = useState('');
  const [image, setImage] = useState<Captcha | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const refresh = () => {
    setCaptcha('');
    auth.captcha().then(setImage, (e) => setError('获取验证码失败：' + errorText(e)));
  };
  useEffect(refresh, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!username || !password) {
      setError('请输入用户名和密码');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const body: Parameters<typeof auth.signIn>[0] = { username, password };
      if (captcha) {
        body.captcha = captcha;
        body.cid = image?.cid ?? '';
      }
      const r = await auth.signIn(body);
      const must = r.mustChangePassword === true;
      // The form that replaces a first password takes this one as the current password.
      if (must) rememberFirstPassword(password);
      startSession({ token: r.token, username: r.username, menus: r.menus, permissions: r.permissions, mustChangePassword: must });
      if (location.hash === '' || location.hash === '#/login') location.hash = '#/';
    } catch (err) {
      setError(errorText(err));
      setPassword('');
      refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login-page">
      <form class="login-card" onSubmit={submit} aria-label="登录">
        <h1>Quillon 运维控制台</h1>
        {signInNotice.value && <div class="notice">{signInNotice.value}</div>}
        <label class="field">
          <span class="field-label">用户名</span>
          <input name="username" autoComplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} autoFocus />
        </label>
        <label class="field">
          <span class="field-label">密码</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field-label">验证码</span>
          <span class="captcha-row">
            <input
              name="captcha"
              inputMode="numeric"
              autoComplete="off"
              maxLength={8}
              value={captcha}
              onInput={(e) => setCaptcha(e.currentTarget.value.trim())}
            />
            {image ? (
              <img class="captcha" src={image.base64Captcha} alt="验证码，点击换一张" title="看不清？点击换一张" onClick={refresh} />
            ) : (
              <span class="captcha captcha-empty" onClick={refresh}>
                点击获取
              </span>
            )}
          </span>
        </label>
        {error && (
          <div class="error-box" role="alert">
            {error}
          </div>
        )}
        <button class="btn btn-primary btn-block" type="submit" disabled={busy}>
          {busy ? '登录中…' : '登录'}
        </button>
      </form>
    </div>
  );
}
