// First: React looks for the developer-tools hook when react-dom loads.
import "./renderLog";
import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Other builds share this machine: give asynchronous screen updates room before failing.
configure({ asyncUtilTimeout: 10000 });

afterEach(() => cleanup());
