import { invoke } from "@/platform";

declare global {
  interface Window {
    testNotification?: () => Promise<void>;
  }
}

// A developer aid for the webview console: shows a desktop notification through the host.
export async function testNotification(): Promise<void> {
  console.log("🔔 Testing notification...");
  try {
    await invoke("test_notification");
    console.log("✅ Test notification sent!");
  } catch (e) {
    console.error("❌ Failed to send test notification:", e);
  }
}

export function installDevAids(): void {
  if (typeof window === "undefined") return;
  window.testNotification = testNotification;
  console.log("💡 Tip: Type 'window.testNotification()' in console to test notifications");
}
