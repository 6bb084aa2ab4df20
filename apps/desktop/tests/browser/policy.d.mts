export const APP_CONFIG: string;
export function configuredPolicy(source?: string): string;
export function inlineScriptHashes(html: string): string[];
export function policyWithHashes(policy: string, hashes: string[]): string;
export function hostPolicy(dist: string, document?: string): string;
