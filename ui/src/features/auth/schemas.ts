import { z } from "zod";

import { errors, regex } from "./constants";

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

// Every form that takes an address takes the same addresses: one the registration accepted can
// always ask for a reset code.
export const forgotEmailSchema = z.object({
  email: z.string().regex(regex.EMAIL_REGEX, errors.INVALID_EMAIL_ERROR),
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
