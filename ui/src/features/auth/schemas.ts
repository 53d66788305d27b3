import { z } from "zod";

import { errors, regex } from "./constants";

// The reset screen asks for a code only for an address in the stricter common form: a local part
// of letters, digits and _ ' + - . that does not begin with a dot and ends in a letter, digit,
// _, + or -; "@"; labels of letters, digits and hyphens, each beginning with a letter or digit and
// followed by a dot; a top-level part of two letters or more; nowhere two dots in a row. Case
// does not matter.
const RESET_ADDRESS = /^(?!\.)(?!.*\.\.)([A-Z0-9_'+\-.]*)[A-Z0-9_+-]@([A-Z0-9][A-Z0-9-]*\.)+[A-Z]{2,}$/i;

// Signing in and registering take the same addresses, any of the form something@something.something
// without white space (an accented or non-Latin one, a top-level part with a digit): an address
// that could register can always sign in.
export const loginSchema = z.object({
  email: z.string().min(1, errors.REQUIRED_EMAIL_ERROR).regex(regex.EMAIL_REGEX, errors.INVALID_EMAIL_ERROR),
  password: z.string().min(1, errors.REQUIRED_PASSWORD_ERROR).regex(regex.PASSWORD_REGEX, errors.INVALID_PASSWORD_ERROR),
});
export type LoginValues = z.infer<typeof loginSchema>;

export const registerSchema = z
  .object({
    email: z.string().regex(regex.EMAIL_REGEX, errors.INVALID_EMAIL_ERROR),
    password: z.string().regex(regex.PASSWORD_REGEX, errors.INVALID_PASSWORD_ERROR),
    confirmPassword: z.string(),
  })
  .refine((v) => v.confirmPassword === v.password, {
    message: "Passwords do not match",
    path: ["confirmPassword"],
  });
export type RegisterValues = z.infer<typeof registerSchema>;

export const forgotEmailSchema = z.object({
  email: z.string().regex(RESET_ADDRESS, errors.INVALID_EMAIL_ERROR),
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
