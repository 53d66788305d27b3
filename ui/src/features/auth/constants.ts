// Texts and patterns shared by the account screens.
export const AUTH_TEXT = {
  titles: {
    LOGIN_PAGE_TITLE: "Login",
    LOGIN_PAGE_SUBTITLE: "Enter your credentials to access your account",
    REGISTER_PAGE_TITLE: "Create an Account",
    VERIFY_CODE_TITLE: "Enter Verification Code",
    VERIFY_CODE_SUBTITLE: "We've sent a 6-digit code to ",
    FORGOT_PASSWORD_TITLE: "Forgot your password?",
    FORGOT_PASSWORD_SUBTITLE: "No worries, we'll send you reset instructions",
    RESET_PASSWORD_TITLE: "Reset New Password",
  },
  buttons: {
    SIGNUP_BUTTON_TEXT: "Sign up",
    FORGOT_PASSWORD_BUTTON_TEXT: "Forgot password?",
    VERIFY_CODE_BUTTON_TEXT: "Verify Code",
    RESEND_CODE_BUTTON_TEXT: "Resend Code",
    RESET_PASSWORD_BUTTON_TEXT: "Reset Password",
    SIGN_IN_BUTTON_TEXT: "Sign in",
  },
  messages: {
    DIVIDER_TEXT: "OR CONTINUE WITH",
    NO_ACCOUNT_TEXT: "Don't have an account? ",
    CODE_NOT_RECEIVED_TEXT: "Didn't receive the code? ",
  },
  errors: {
    INVALID_EMAIL_ERROR: "Please enter a valid email address.",
    REQUIRED_EMAIL_ERROR: "Please enter your email",
    REQUIRED_PASSWORD_ERROR: "Please enter your password",
    INVALID_PASSWORD_ERROR: "Password must be at least 8 characters, with 1 uppercase letter and 1 special character.",
  },
  regex: {
    EMAIL_REGEX: /^[^\s@]+@[^\s@]+\.[^\s@]+$/,
    PASSWORD_REGEX: /^(?=.*[A-Z])(?=.*\W)(?=.*\d).{8,}$/,
  },
  placeholders: {
    PASSWORD_PLACEHOLDER: "Password",
    NEW_PASSWORD_PLACEHOLDER: "New Password",
  },
} as const;

export const { titles, buttons, messages, errors, regex, placeholders } = AUTH_TEXT;

export const OTP_RESEND_COOLDOWN_SECONDS = 60;
