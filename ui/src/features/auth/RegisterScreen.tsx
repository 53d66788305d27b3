import { zodResolver } from "@hookform/resolvers/zod";
import { useState } from "react";
import { useForm } from "react-hook-form";
import { Link, useNavigate } from "react-router";

import { Button, CardContent, Field, TextDivider } from "@/components";
import { useAuth } from "@/lib";

import { AuthCard, AuthHeader, ScreenAlert } from "./AuthLayout";
import { buttons, messages, titles } from "./constants";
import { registerSchema, type RegisterValues } from "./schemas";

export function RegisterScreen() {
  const { register: registerAccount } = useAuth();
  const navigate = useNavigate();
  const [signupError, setSignupError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const {
    register,
    handleSubmit,
    formState: { errors },
  } = useForm<RegisterValues>({
    resolver: zodResolver(registerSchema),
    mode: "onChange",
    defaultValues: { email: "", password: "", confirmPassword: "" },
  });

  const onSubmit = async (values: RegisterValues) => {
    setSignupError(null);
    setSubmitting(true);
    const email = values.email.trim();
    try {
      await registerAccount(email, values.password);
      navigate("/auth/verify-email", { state: { email } });
    } catch (e) {
      const message = e instanceof Error ? e.message : "";
      setSignupError(message || "Failed to sign up. Please try again.");
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <AuthCard backTo="/">
      <AuthHeader title={titles.REGISTER_PAGE_TITLE} subtitle="Create your account to get started" />
      <CardContent className="flex flex-col gap-3">
        <TextDivider text={messages.DIVIDER_TEXT} />
        <ScreenAlert kind="error" title="Signup Failed" text={signupError} />
        <form className="flex flex-col gap-3" noValidate onSubmit={handleSubmit(onSubmit)}>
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
            placeholder="Enter your password"
            autoComplete="new-password"
            error={errors.password?.message}
            touched
            {...register("password")}
          />
          <Field
            type="password"
            label="Confirm Password"
            placeholder="Confirm your password"
            autoComplete="new-password"
            error={errors.confirmPassword?.message}
            touched
            {...register("confirmPassword")}
          />
          <Button type="submit" className="w-full" disabled={submitting}>
            {submitting ? "Please wait..." : "Sign Up"}
          </Button>
        </form>
        <p className="text-center text-sm text-muted-foreground">
          Already have an account?{" "}
          <Link to="/auth/login" className="font-medium text-primary underline-offset-4 hover:underline">
            {buttons.SIGN_IN_BUTTON_TEXT}
          </Link>
        </p>
      </CardContent>
    </AuthCard>
  );
}
