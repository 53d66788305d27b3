import { Route, Routes } from "react-router";

import { ForgotPasswordScreen, LoginScreen, RegisterScreen, VerifyEmailScreen } from "@/features/auth";
import { HomeScreen } from "@/features/home";

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeScreen />} />
      <Route path="/auth/login" element={<LoginScreen />} />
      <Route path="/auth/register" element={<RegisterScreen />} />
      <Route path="/auth/forgot-password" element={<ForgotPasswordScreen />} />
      <Route path="/auth/verify-email" element={<VerifyEmailScreen />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
