// Signing in and the account's own password (/api/sys).
import { api } from './client';
import type { Captcha, SignIn } from './types.gen';

export { signOutEverywhere } from './client';

export const auth = {
  captcha: () => api.get<Captcha>('/sys/captcha'),
  signIn: (body: { username: string; password: string; captcha?: string; cid?: string }) =>
    api.post<SignIn>('/sys/accounts/login', body),
  // A server may hand out a fresh token with the change.
  changePassword: (body: { oldPassword: string; newPassword: string }) =>
    api.post<{ token?: unknown } | null>('/sys/accounts/change-password', body),
};
