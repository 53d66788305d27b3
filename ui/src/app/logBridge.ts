import { listenNativeLog, type NativeLogRecord } from "@/platform";

// Terminal colour and cursor sequences that the native log lines may carry.
// eslint-disable-next-line no-control-regex -- the escape character is what these sequences begin with
const ANSI_ESCAPES = /[\u001b\u009b][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]/g;

export function stripAnsi(text: string): string {
  return text.replace(ANSI_ESCAPES, "");
}

// Writes one native log record to the console at its level (1 trace ... 5 error).
export function writeNativeLog({ level, message }: NativeLogRecord): void {
  const text = stripAnsi(message);
  switch (level) {
    case 1:
      console.log(text);
      break;
    case 2:
      console.debug(text);
      break;
    case 3:
      console.info(text);
      break;
    case 4:
      console.warn(text);
      break;
    case 5:
      console.error(text);
      break;
    default:
      throw new Error(`unknown log level ${level}`);
  }
}

// Mirrors the native log into the page's console for as long as the page lives.
export async function attachConsole(): Promise<void> {
  await listenNativeLog(writeNativeLog);
}
