export { AuthProvider, useAuth } from "./AuthProvider";
export type { AuthContextValue, AuthUser } from "./AuthProvider";
export { ForgotPasswordScreen } from "./ForgotPasswordScreen";
export { LoginScreen } from "./LoginScreen";
export { RegisterScreen } from "./RegisterScreen";
export { VerifyEmailScreen } from "./VerifyEmailScreen";
