export { AuthProvider } from "./AuthProvider";
// The session the provider writes; other features read it from lib directly.
export { useAuth } from "@/lib";
export { ForgotPasswordScreen } from "./ForgotPasswordScreen";
export { LoginScreen } from "./LoginScreen";
export { RegisterScreen } from "./RegisterScreen";
export { VerifyEmailScreen } from "./VerifyEmailScreen";
