import { zodResolver } from "@hookform/resolvers/zod";
import { useEffect, useState } from "react";
import { useForm } from "react-hook-form";
import { Link, useLocation, useNavigate } from "react-router";

import { Button, CardContent, Field, TextButton, TextDivider } from "@/components";
import { useAuth } from "@/lib";

import { AuthCard, AuthHeader, ScreenAlert } from "./AuthLayout";
import { buttons, messages, placeholders, titles } from "./constants";
import { loginSchema, type LoginValues } from "./schemas";

// The backend's refusal of an address whose verification is still open.
const NOT_VERIFIED = /email not verified/i;

export function LoginScreen() {
  const { login } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const handedOver = location.state as { message?: string; email?: string } | null;
  const successMessage = handedOver?.message;
  // The address just verified or reset, or the one the verification screen went back with.
  const handedEmail = handedOver?.email ?? "";
  const [loginError, setLoginError] = useState<string | null>(null);
  // The address of a sign-in refused because it is not verified yet.
  const [unverifiedEmail, setUnverifiedEmail] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const {
    register,
    handleSubmit,
    setFocus,
    formState: { errors },
  } = useForm<LoginValues>({
    resolver: zodResolver(loginSchema),
    mode: "onChange",
    defaultValues: { email: handedEmail, password: "" },
  });

  // With the address filled in, the password is what is left to type.
  useEffect(() => {
    if (handedEmail) setFocus("password");
  }, [handedEmail, setFocus]);

  const onSubmit = async (values: LoginValues) => {
    setLoginError(null);
    setUnverifiedEmail(null);
    setSubmitting(true);
    const email = values.email.trim();
    try {
      await login(email, values.password);
      navigate("/");
    } catch (e) {
      const message = e instanceof Error ? e.message : "";
      setLoginError(message || "Failed to login. Please check your credentials.");
      if (NOT_VERIFIED.test(message)) setUnverifiedEmail(email);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <AuthCard backTo="/">
      <AuthHeader title={titles.LOGIN_PAGE_TITLE} subtitle={titles.LOGIN_PAGE_SUBTITLE} />
      <CardContent className="flex flex-col gap-2.5">
        <TextDivider text={messages.DIVIDER_TEXT} />
        <ScreenAlert kind="success" title="Success" text={successMessage} />
        <ScreenAlert kind="error" title="Login Failed" text={loginError} />
        {unverifiedEmail && (
          // The verification screen sends a new code as it opens.
          <p className="text-center text-sm text-muted-foreground">
            Verify your address to sign in.{" "}
            <TextButton onClick={() => navigate("/auth/verify-email", { state: { email: unverifiedEmail } })}>Send a new code</TextButton>
          </p>
        )}
        <form className="flex flex-col gap-2.5" noValidate onSubmit={handleSubmit(onSubmit)}>
          <Field
            type="email"
            label="Email"
            placeholder="Enter your email"
            autoComplete="email"
            error={errors.email?.message}
            touched
            {...register("email")}
          />
          <Field
            type="password"
            label="Password"
            placeholder={placeholders.PASSWORD_PLACEHOLDER}
            autoComplete="current-password"
            error={errors.password?.message}
            touched
            {...register("password")}
          />
          <Button type="submit" className="w-full" disabled={submitting}>
            {submitting ? "Please wait..." : "Log in"}
          </Button>
        </form>
        <div className="flex flex-col items-center gap-1 text-sm">
          <p className="text-center text-muted-foreground">
            {messages.NO_ACCOUNT_TEXT}{" "}
            <Link to="/auth/register" className="font-medium text-primary underline-offset-4 hover:underline">
              {buttons.SIGNUP_BUTTON_TEXT}
            </Link>
          </p>
          <Link to="/auth/forgot-password" className="text-primary underline-offset-4 hover:underline">
            {buttons.FORGOT_PASSWORD_BUTTON_TEXT}
          </Link>
        </div>
      </CardContent>
    </AuthCard>
  );
}
