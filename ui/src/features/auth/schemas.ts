import { z } from "zod";

import { errors, regex } from "./constants";

// The one rule for an address, on every screen that takes one: an address one screen takes, every
// screen takes, so a registered address can always sign in and ask for a reset code. A local part
// of letters, digits and _ ' + - . that does not begin with a dot and ends in a letter, digit,
// _, + or -; "@"; labels of letters, digits and hyphens, each beginning with a letter or digit and
// followed by a dot; a top-level part of two letters or more; nowhere two dots in a row. Case
// does not matter.
const ADDRESS = /^(?!\.)(?!.*\.\.)([A-Z0-9_'+\-.]*)[A-Z0-9_+-]@([A-Z0-9][A-Z0-9-]*\.)+[A-Z]{2,}$/i;
const address = () => z.string().regex(ADDRESS, errors.INVALID_EMAIL_ERROR);

export const loginSchema = z.object({
  email: z.string().min(1, errors.REQUIRED_EMAIL_ERROR).regex(ADDRESS, errors.INVALID_EMAIL_ERROR),
  password: z.string().min(1, errors.REQUIRED_PASSWORD_ERROR).regex(regex.PASSWORD_REGEX, errors.INVALID_PASSWORD_ERROR),
});
export type LoginValues = z.infer<typeof loginSchema>;

export const registerSchema = z
  .object({
    email: address(),
    password: z.string().regex(regex.PASSWORD_REGEX, errors.INVALID_PASSWORD_ERROR),
    confirmPassword: z.string(),
  })
  .refine((v) => v.confirmPassword === v.password, {
    message: "Passwords do not match",
    path: ["confirmPassword"],
  });
export type RegisterValues = z.infer<typeof registerSchema>;

export const forgotEmailSchema = z.object({
  email: address(),
});
export type ForgotEmailValues = z.infer<typeof forgotEmailSchema>;

export const resetPasswordSchema = z
  .object({
    otp: z.string().length(6, "Enter the 6-digit code from your email."),
    newPassword: z.string().regex(regex.PASSWORD_REGEX, errors.INVALID_PASSWORD_ERROR),
    confirmPassword: z.string(),
  })
  .refine((v) => v.confirmPassword === v.newPassword, {
    message: "Passwords do not match.",
    path: ["confirmPassword"],
  });
export type ResetPasswordValues = z.infer<typeof resetPasswordSchema>;
